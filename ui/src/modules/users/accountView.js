// What a row of the users table shows of an account, worked out once per
// record of a probe, so that a row drawn again (a key in the filter, a
// scroll) only lays it out.
import { dayToDate, isExpired, isNoLoginShell, parseLastLogin, todayDay } from './accounts.js'
import { avatar, isAdmin, statusBadge } from './accountChanges.js'

const DATE_FORMAT = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' })

function lastLoginText(account) {
  if (!account.lastLogin) return 'never'
  const date = parseLastLogin(account.lastLogin)
  return date ? DATE_FORMAT.format(date) : account.lastLogin
}

function expiryNote(account) {
  if (account.expire === null || isExpired(account)) return null
  return { text: `expires ${dayToDate(account.expire)}`, soon: account.expire - todayDay() < 14 }
}

const views = new WeakMap()

export function accountView(account, data) {
  let shown = views.get(account)
  if (!shown) {
    shown = {
      avatar: avatar(account),
      admin: isAdmin(account, data),
      badge: statusBadge(account),
      others: account.groups.filter((name) => name !== account.group),
      noShell: !account.system && isNoLoginShell(account),
      lastLogin: lastLoginText(account),
      expiry: expiryNote(account),
    }
    views.set(account, shown)
  }
  return shown
}
