// The page's frames on its own clock: the longest gap between two
// requestAnimationFrame calls from `startFrames` until `stopFrames`.
// Shared by the benchmarks.
const START_FRAMES = `
  window.__frames = { longest: 0, last: performance.now(), on: true }
  const step = (now) => {
    const f = window.__frames
    if (!f.on) return
    f.longest = Math.max(f.longest, now - f.last)
    f.last = now
    requestAnimationFrame(step)
  }
  requestAnimationFrame(step)
`

export const startFrames = (driver) => driver.executeScript(START_FRAMES)
// The longest frame in milliseconds.
export const stopFrames = (driver) =>
  driver.executeScript('window.__frames.on = false; return window.__frames.longest')
