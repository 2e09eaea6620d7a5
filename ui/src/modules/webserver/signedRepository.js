// Vendor package repositories, added without running anything downloaded: the
// repository definition is written here, and the vendor's signing key is
// fetched into a throw-away keyring, checked against the fingerprint the
// vendor publishes, and only then stored for the package manager.
import { sh } from '../../shell.js'
import { REPLACE_FILE, replaceFile } from '../../session/replaceFile.js'

// Fingerprints of primary keys, as gpg prints them: 40 hexadecimal digits.
const FINGERPRINT = /^[0-9A-F]{40}$/

export const isFingerprint = (text) => FINGERPRINT.test(text)

// What runs in place of an install whose repository key cannot be checked.
export const uncheckedKeyRefusal = (url) =>
  sh`echo ${`No published fingerprint is known for the key at ${url}; add the repository by hand.`} >&2; exit 1`

// Leaves the one checked key in $GNUPGHOME, or ends the script. A file that
// holds another key, or more than one, is refused.
function fetchCheckedKey(url, fingerprint) {
  if (!isFingerprint(fingerprint)) return uncheckedKeyRefusal(url)
  return sh.join(
    [
      sh`GNUPGHOME=$(mktemp -d); export GNUPGHOME`,
      sh`trap 'rm -rf "$GNUPGHOME"' EXIT`,
      sh`curl -fsSL --proto '=https' ${url} -o "$GNUPGHOME/key"`,
      sh`gpg --batch --quiet --import "$GNUPGHOME/key"`,
      sh`found=$(gpg --batch --with-colons --list-keys | awk -F: '$1 == "pub" { want = 1; next } want && $1 == "fpr" { print $10; want = 0 }')`,
      sh`if [ "$found" != ${fingerprint} ]; then echo "The signing key at "${url}" is not the published one (fingerprint $found, expected "${fingerprint}")." >&2; exit 1; fi`,
    ],
    '\n',
  )
}

// `lines` of a file written as they stand: no shell expansion inside.
// Replaced whole (replace_file), as every file a script writes.
const writeLines = (path, lines) => sh`printf '%s\\n' ${lines} | ${replaceFile(path, { mode: '644' })}`
// The key `fingerprint` as gpg exports it (binary, or armored text), as the file `path`.
const exportKey = (fingerprint, path, armor = false) =>
  replaceFile(path, {
    mode: '644',
    command: armor ? sh`gpg --batch --armor --export ${fingerprint}` : sh`gpg --batch --export ${fingerprint}`,
  })

// Debian family: a keyring file and a source list that names it.
export function aptRepositoryScript({ keyUrl, fingerprint, keyring, listFile, source }) {
  return sh.join(
    [
      REPLACE_FILE,
      sh`set -e`,
      sh`export DEBIAN_FRONTEND=noninteractive`,
      fetchCheckedKey(keyUrl, fingerprint),
      exportKey(fingerprint, keyring),
      writeLines(listFile, [`deb [signed-by=${keyring}] ${source}`]),
      sh`chmod o+r ${keyring} ${listFile}`,
      sh`apt-get update`,
    ],
    '\n',
  )
}

// dnf and yum: the checked key stored locally, and a repository file that
// checks every package against it (and not against a key fetched later).
export function rpmRepositoryScript({ keyUrl, fingerprint, keyFile, repoFile, repo }) {
  const lines = [
    `[${repo.id}]`,
    `name=${repo.name}`,
    `baseurl=${repo.baseurl}`,
    'enabled=1',
    'gpgcheck=1',
    'repo_gpgcheck=0',
    `gpgkey=file://${keyFile}`,
  ]
  return sh.join(
    [
      REPLACE_FILE,
      sh`set -e`,
      fetchCheckedKey(keyUrl, fingerprint),
      sh`mkdir -p "$(dirname ${keyFile})"`,
      exportKey(fingerprint, keyFile, true),
      sh`rpm --import ${keyFile}`,
      writeLines(repoFile, lines),
    ],
    '\n',
  )
}
