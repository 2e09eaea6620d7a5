// What the pages run on a pacman server, run by the real pacman in a sandbox
// that looks like Arch Linux, against a local repository made here by makepkg
// and repo-add.
import { sh } from '../shell.js'
import { describePackageManager } from './packageManagerCases.js'

describePackageManager('pacman', {
  osId: 'arch',
  versionId: '',
  version: (name) => sh`pacman -Q ${name} >/dev/null 2>&1 && pacman -Q ${name} | awk '{print $2}'`,
  update: { name: 'tolvan-hello', arch: '', repo: '', from: '1.0-1', to: '1.1-1', security: false },
  saved: '.pacsave',
})
