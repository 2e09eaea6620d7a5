// What the Firewall page hands its views: { page, apply, sudo }. page is the
// page's usePage() (its runner: one change at a time, failures as toasts);
// sudo runs a command under the server's access lock; apply(command, text)
// runs a change that way, says text, and reads the state again whether or
// not the change worked.
export const FIREWALL_PAGE = Symbol('firewall page')
