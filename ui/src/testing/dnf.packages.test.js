// What the pages run on a dnf server, run by the real dnf in a sandbox that
// looks like Fedora, against a local repository made here.
import { expect, it } from 'vitest'
import { sh } from '../shell.js'
import { upgradeCmd } from '../modules/overview/updates.js'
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
  },
})
