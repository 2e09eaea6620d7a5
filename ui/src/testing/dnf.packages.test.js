// What the pages run on a dnf server, run by the real dnf in a sandbox that
// looks like Fedora, against a local repository made here.
import { expect, it } from 'vitest'
import { sh } from '../shell.js'
import { upgradeCmd } from '../modules/overview/updates.js'
import { cleanupItems, cleanupProbe, cleanupScript, parseCleanupValues } from '../modules/overview/cleanup.js'
import { describePackageManager } from './packageManagerCases.js'

const version = (name) => sh`rpm -q --qf ${'%{VERSION}-%{RELEASE}\\n'} ${name}`

describePackageManager('dnf', {
  osId: 'fedora',
  versionId: '39',
  version,
  update: { name: 'tolvan-hello', arch: 'noarch', repo: 'local', from: '', to: '1.1-1', security: false },
  saved: '.rpmsave',
  more(run) {
    it('upgrades security only: a plain update is left alone', async () => {
      const result = await run(sh`${upgradeCmd('dnf', true)} && ${version('tolvan-hello')}`)
      expect(result.status, result.output).toBe(0)
      expect(result.output).toMatch(/^1\.0-1$/m)
    })

    it("the Overview's cleanup counts a dependency left unneeded and removes it", async () => {
      // tolvan-lib came in as tolvan-extra's dependency; tolvan-extra is gone.
      const leave = sh`dnf -y -q install tolvan-extra >/dev/null && rpm -e --nodeps tolvan-extra`
      const probed = await run(sh`${leave} && ${cleanupProbe}`)
      expect(probed.status, probed.output).toBe(0)
      const values = parseCleanupValues(probed.output)
      expect(values.get('autoremove')).toBe('1')
      expect(values.get('autoremovePkgs').trim()).toBe('tolvan-lib')

      const item = cleanupItems('dnf', values, false).find((i) => i.id === 'autoremove')
      const cleaned = await run(sh`${leave} && ${cleanupScript([item])} && ! ${version('tolvan-lib')}`)
      expect(cleaned.status, cleaned.output).toBe(0)
      expect(cleaned.output).not.toContain('(failed)')
    })
  },
})
