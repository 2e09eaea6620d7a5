import { inject } from 'vue'

// What the Firewall page hands its views: { page, apply, sudo }. page is the
// page's usePage() (its runner: one change at a time, failures as toasts);
// sudo runs a command under the server's access lock; apply(command, text)
// runs a change that way, says text, and reads the state again whether or
// not the change worked.
export const FIREWALL_PAGE = Symbol('firewall page')

// The props every view takes from the page.
export const VIEW_PROPS = {
  session: { type: Object, required: true },
  state: { type: Object, required: true },
  // Where sshd listens and how this app reaches it (sshEndpoint).
  ssh: { type: Object, required: true },
}

// In a view: what the page hands it, and run(name, body), a change on the
// page's runner that reads nothing again by itself (apply does).
export function useFirewallView() {
  const view = inject(FIREWALL_PAGE)
  return { ...view, run: (name, body) => view.page.change(name, body, { reload: false }) }
}
