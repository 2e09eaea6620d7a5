import { plugin } from '../bridge.js'

// Whether the window draws on a graphics card, asked of the core once per
// page. The terminal draws through WebGL only there: on a software
// rasterizer every WebGL frame is read back through the processor, and an
// idle terminal's frame then costs as much as a screenful of text rows.
// When the core cannot say, the engine's offer of a WebGL context decides.
export function graphicsCard(ask) {
  let known = null
  return () => {
    known ??= Promise.resolve()
      .then(ask)
      .then(
        (graphics) => graphics?.software !== true,
        () => true,
      )
    return known
  }
}

// The page's one answer.
export const onGraphicsCard = graphicsCard(() => plugin('app:graphics'))
