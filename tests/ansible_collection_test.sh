#!/bin/sh
# The Ansible collection in contrib/ansible as a fleet gets it: built and
# installed by ansible-galaxy, documented by ansible-doc, and its module
# called by its full name: diff mode, allowed failures, the wrong-folder
# warning, options checked before the command line runs. Results are read
# from files the play writes, so that only ansible-core's own callbacks are
# needed.
#   ansible_collection_test.sh PROGRAM
set -eu
prog=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
command -v ansible-galaxy >/dev/null || { echo "skipped: no ansible-galaxy (Debian package ansible-core)"; exit 77; }
tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || { chmod -R u+w "$tmp"; rm -rf "$tmp"; }' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

mkdir "$tmp/home"
: >"$tmp/ansible.cfg"
export HOME="$tmp/home" ANSIBLE_HOME="$tmp/home/.ansible" ANSIBLE_CONFIG="$tmp/ansible.cfg"
export ANSIBLE_LOCAL_TEMP="$tmp/local" ANSIBLE_REMOTE_TEMP="$tmp/remote" ANSIBLE_NOCOLOR=1
export ANSIBLE_PYTHON_INTERPRETER=auto_silent ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default
export ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0 ANSIBLE_DEPRECATION_WARNINGS=0
export ANSIBLE_COLLECTIONS_PATH="$tmp/collections"

ansible-galaxy collection build "$here/contrib/ansible" --output-path "$tmp" >"$tmp/build.out" 2>&1 ||
  { cat "$tmp/build.out"; fail "ansible-galaxy collection build"; }
tarball=$(ls "$tmp"/utf8listing-helper-*.tar.gz) || fail "no collection tarball"
tar tzf "$tarball" | grep -qx 'plugins/modules/utf8listing.py' || fail "the module is not in the collection"
tar tzf "$tarball" | grep -q '^library' && fail "the collection holds the checkout's library/ link"
ansible-galaxy collection install "$tarball" -p "$tmp/collections" >"$tmp/install.out" 2>&1 ||
  { cat "$tmp/install.out"; fail "ansible-galaxy collection install"; }
ansible-doc utf8listing.helper.utf8listing >"$tmp/doc" 2>&1 || { cat "$tmp/doc"; fail "ansible-doc"; }
for want in allow_failed check_mode diff_mode failed_folders 'utf8listing.helper.utf8listing:'; do
  grep -q "$want" "$tmp/doc" || { cat "$tmp/doc"; fail "ansible-doc does not show $want"; }
done

mkdir -p "$tmp/in/zero" "$tmp/in/one" "$tmp/in/locked" "$tmp/in/empty" "$tmp/wrong/etc"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' >"$tmp/in/zero/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=1\r\n' >"$tmp/in/one/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' >"$tmp/in/locked/userinfo.txt"
chmod a-w "$tmp/in/locked/userinfo.txt"

# Each task's result goes to $tmp/NAME.json.
cat >"$tmp/play.yml" <<EOF
- hosts: all
  gather_facts: false
  vars:
    sweep: &sweep {path: "$tmp/in", executable: "$prog"}
  tasks:
    - {name: check, utf8listing.helper.utf8listing: *sweep, check_mode: true, diff: true,
       register: r, ignore_errors: true}
    - {ansible.builtin.copy: {content: "{{ r | to_json }}", dest: "$tmp/check.json"}, check_mode: false}
    - {name: jobs, utf8listing.helper.utf8listing: {<<: *sweep, jobs: 0}, register: r, ignore_errors: true}
    - {ansible.builtin.copy: {content: "{{ r | to_json }}", dest: "$tmp/jobs.json"}}
    - {name: codepage, utf8listing.helper.utf8listing: {<<: *sweep, codepage: 12345}, register: r,
       ignore_errors: true}
    - {ansible.builtin.copy: {content: "{{ r | to_json }}", dest: "$tmp/codepage.json"}}
    - {name: wrong, utf8listing.helper.utf8listing: {path: "$tmp/wrong", executable: "$prog"}, register: r}
    - {ansible.builtin.copy: {content: "{{ r | to_json }}", dest: "$tmp/wrong.json"}}
    - {name: real, utf8listing.helper.utf8listing: {<<: *sweep, allow_failed: ["lock*"]}, diff: true,
       register: r}
    - {ansible.builtin.copy: {content: "{{ r | to_json }}", dest: "$tmp/real.json"}}
    - {name: again, utf8listing.helper.utf8listing: *sweep, register: r, ignore_errors: true}
    - {ansible.builtin.copy: {content: "{{ r | to_json }}", dest: "$tmp/again.json"}}
EOF
ansible-playbook -i localhost, -c local "$tmp/play.yml" >"$tmp/play.out" 2>"$tmp/play.err" || true

# expect NAME CONDITION: CONDITION, in Python, holds for result r of task NAME.
expect() {
  python3 - "$tmp/$1.json" "$2" <<'EOF' || { cat "$tmp/play.out" "$tmp/play.err" >&2; fail "$1: $2"; }
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except (OSError, ValueError) as e:
    sys.exit('no result: %r' % e)
warned = lambda text: any(text in w for w in r.get('warnings', []))
if not eval(sys.argv[2]):
    sys.exit(json.dumps(r, indent=1))
EOF
}
expect check "r['failed'] and r['changed'] and r['dry_run'] and r['msg'].startswith('1 user folder would fail: locked (userinfo.txt is read-only)')"
expect check "r['diff'] == [{'before_header': '$tmp/in/zero/userinfo.txt', 'after_header': '$tmp/in/zero/userinfo.txt',
  'before': '[OTHERS]\r\nUTF8LISTING=0\r\n', 'after': '[OTHERS]\r\nUTF8LISTING=1\r\n'}]"
expect check "all(set(e) <= {'folder', 'result', 'reason'} for e in r['results'])"
expect jobs "r['failed'] and r['msg'] == 'jobs must be from 1 to 256, not 0' and 'rc' not in r"
expect codepage "r['failed'] and r['msg'].startswith('codepage 12345 is not one the command line reads; it reads 874, 932')"
expect wrong "not r.get('failed') and not r['changed'] and warned('this does not look like the server')"
expect real "not r.get('failed') and r['changed'] and r['failed_folders'] == [{'folder': 'locked', 'reason': 'userinfo.txt is read-only'}]"
expect real "warned('allowed to fail: 1 user folder failed: locked (userinfo.txt is read-only)') and len(r['diff']) == 1"
expect again "r['failed'] and not r['changed'] and r['msg'].startswith('1 user folder failed: locked')"
grep -q 'UTF8LISTING=1' "$tmp/in/zero/userinfo.txt" || fail "the real run did not edit"
# The recap counts the allowed run as changed, not failed; diff mode shows the change.
grep -q 'localhost *: ok=.* changed=[1-9].* failed=0 ' "$tmp/play.out" || { cat "$tmp/play.out"; fail "recap"; }
grep -q '^+UTF8LISTING=1' "$tmp/play.out" || { cat "$tmp/play.out"; fail "no diff shown"; }
echo "ansible collection ok"
