import { describe, expect, it, vi } from 'vitest'
import { graphicsCard } from './graphics.js'

describe('graphicsCard', () => {
  it.each([
    ['a software rasterizer', () => ({ software: true, renderer: 'llvmpipe' }), false],
    ['a graphics card', () => ({ software: false, renderer: 'Mesa Intel(R) UHD Graphics' }), true],
    ['a core that cannot say', () => Promise.reject(new Error('plugin app:graphics not found')), true],
    [
      'a core that throws',
      () => {
        throw new Error('The native bridge is not available')
      },
      true,
    ],
  ])('on %s: %s', async (_name, ask, card) => {
    expect(await graphicsCard(ask)()).toBe(card)
  })

  it('asks the core once', async () => {
    const ask = vi.fn(() => ({ software: true }))
    const onCard = graphicsCard(ask)
    await Promise.all([onCard(), onCard()])
    await onCard()
    expect(ask).toHaveBeenCalledTimes(1)
  })
})
