import { describe, expect, it } from 'vitest'
import { shellWords } from './parsing.js'

describe('shellWords', () => {
  it.each([
    // As iptables -S prints a rule: double quotes, backslashes escaping.
    [
      '-A INPUT -p tcp -m comment --comment "ssh from \\"office\\" it\'s" -j ACCEPT',
      { quotes: '"' },
      ['-A', 'INPUT', '-p', 'tcp', '-m', 'comment', '--comment', 'ssh from "office" it\'s', '-j', 'ACCEPT'],
    ],
    ['--comment "" -j DROP', { quotes: '"' }, ['--comment', '', '-j', 'DROP']],
    ['a\\ b  c', { quotes: '"' }, ['a b', 'c']],
    // As ufw show added prints a rule: single quotes, a backslash is plain.
    [
      'ufw allow from 10.0.0.0/8 comment \'db \\ "x"\'',
      { quotes: "'", backslash: false },
      ['ufw', 'allow', 'from', '10.0.0.0/8', 'comment', 'db \\ "x"'],
    ],
    // As a shell: both quotes, no escape inside single ones.
    [`echo 'a\\b' "c\\"d" e'f'g`, {}, ['echo', 'a\\b', 'c"d', 'efg']],
    ['  \t ', {}, []],
    ['ünï cödé "ẞ x"', {}, ['ünï', 'cödé', 'ẞ x']],
  ])('splits %s', (line, options, words) => {
    expect(shellWords(line, options)).toEqual(words)
  })
})
