// How the page writes names that come from a server listing.

// A name as the page shows it: control characters (a line feed, a tab) as
// their visible pictures, so that a name is always one line and whole.
export const visibleName = (name) =>
  String(name).replace(/[\u0000-\u001f\u007f]/g, (c) =>
    String.fromCharCode(c === '\u007f' ? 0x2421 : 0x2400 + c.charCodeAt(0)),
  )
