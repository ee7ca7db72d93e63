#!/bin/sh
# The Ansible module in contrib/ansible driving the command line on this
# machine (connection local): check mode, a real run through the example
# playbook, a rerun, a failed folder, a missing Inboxes folder, and output
# that must not pass for a run.
#   ansible_test.sh PROGRAM
set -eu
prog=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
library=$here/contrib/ansible/library
command -v ansible-playbook >/dev/null || { echo "skipped: no ansible-playbook (Debian package ansible-core)"; exit 77; }
tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp"; rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Ansible writes nothing outside $tmp and reads no configuration but ours.
mkdir "$tmp/home"
: > "$tmp/ansible.cfg"
export HOME="$tmp/home" ANSIBLE_HOME="$tmp/home/.ansible" ANSIBLE_CONFIG="$tmp/ansible.cfg"
export ANSIBLE_LOCAL_TEMP="$tmp/local" ANSIBLE_REMOTE_TEMP="$tmp/remote"
# Our own JSON stdout callback: ansible-core ships none.
export ANSIBLE_CALLBACK_PLUGINS="$here/tests/ansible/callback_plugins" ANSIBLE_STDOUT_CALLBACK=results_json
export ANSIBLE_LOAD_CALLBACK_PLUGINS=1 ANSIBLE_NOCOLOR=1
export ANSIBLE_PYTHON_INTERPRETER=auto_silent ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0 ANSIBLE_DEPRECATION_WARNINGS=0

# One ad-hoc run of the module on localhost: NAME then ansible's arguments.
module() {
  name=$1
  shift
  ansible localhost -i localhost, -c local -M "$library" -m utf8listing "$@" >"$tmp/$name.json" 2>"$tmp/$name.err" ||
    true
}

# expect NAME CONDITION: CONDITION, in Python, holds for the module's last
# result r in run NAME. named(kind) is the set of folder names, as bytes,
# with that result; exact() says every name is a folder's exact name; odd
# is the name of folder $odd.
expect() {
  python3 - "$tmp/$1.json" "$2" "$tmp/in" <<'EOF' || { cat "$tmp/$1.err" >&2; fail "$1: $2"; }
import json, os, sys
try:
    plays = json.load(open(sys.argv[1]))['plays']
    r = [t['hosts']['localhost'] for p in plays for t in p['tasks']
         if t['hosts']['localhost'].get('action') == 'utf8listing'][-1]
except (ValueError, KeyError, IndexError) as e:
    sys.exit('no result of the module: %r' % e)
odd = os.environb[b'odd']
named = lambda kind: {os.fsencode(e['folder']) for e in r['results'] if e['result'] == kind}
exact = lambda: {os.fsencode(e['folder']) for e in r['results']} == set(os.listdir(os.fsencode(sys.argv[3])))
if not eval(sys.argv[2]):
    sys.exit(json.dumps(r, indent=1))
EOF
}
value() { grep -c 'UTF8LISTING=1' "$tmp/in/$1/userinfo.txt" || true; }

# Not UTF-8 (E9), and Chinese: the name must come back byte for byte.
odd=$(printf 'caf\351 \347\224\250\346\210\267')
export odd
mkdir -p "$tmp/in/zero" "$tmp/in/one" "$tmp/in/empty" "$tmp/in/$odd"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' >"$tmp/in/zero/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=1\r\n' >"$tmp/in/one/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' >"$tmp/in/$odd/userinfo.txt"
cp -R "$tmp/in" "$tmp/before"
exe="executable=$prog"

module check -a "path=$tmp/in $exe" --check
expect check "r['changed'] is True and r['dry_run'] is True and not r.get('failed')"
expect check "named('changed') == {b'zero', odd} and exact()"
expect check "named('already_1') == {b'one'} and named('no_settings_file') == {b'empty'}"
diff -r "$tmp/before" "$tmp/in" >/dev/null || fail "check mode wrote"

# The example playbook as shipped, the program found on PATH.
printf '[servers]\nlocalhost ansible_connection=local\n' >"$tmp/inventory.ini"
PATH="$(dirname "$prog"):$PATH" ansible-playbook -i "$tmp/inventory.ini" "$here/contrib/ansible/playbook.yml" \
  -e "inboxes=$tmp/in" -e sweep_become=false >"$tmp/real.json" 2>"$tmp/real.err" || true
expect real "r['changed'] is True and r['dry_run'] is False and not r.get('failed')"
expect real "named('changed') == {b'zero', odd} and exact()"
[ "$(value zero)$(value "$odd")$(value one)" = 111 ] || fail "the real run did not edit the files"
[ ! -e "$tmp/in/empty/userinfo.txt" ] || fail "a settings file was made"

# The README's way to keep each host's result with ansible-core alone.
ansible localhost -i localhost, -c local -M "$library" -m utf8listing -a "path=$tmp/in $exe" -t "$tmp/tree" \
  >/dev/null 2>&1 || true
python3 - "$tmp/tree/localhost" "$tmp/in" <<'EOF' || fail "the result kept by -t"
import json, os, sys
r = json.load(open(sys.argv[1], errors='surrogateescape'))
names = {os.fsencode(e['folder']) for e in r['results']}
assert names == set(os.listdir(os.fsencode(sys.argv[2]))) and os.fsencode(os.environ['odd']) in names, r
EOF

module again -a "path=$tmp/in $exe jobs=1 codepage=950"
expect again "r['changed'] is False and not r.get('failed') and r['summary']['already_1'] == 3"

# A read-only file fails the task; the other folders are still done.
mkdir "$tmp/in/locked" "$tmp/in/later"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' >"$tmp/in/locked/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' >"$tmp/in/later/userinfo.txt"
chmod a-w "$tmp/in/locked/userinfo.txt"
module locked -a "path=$tmp/in $exe"
expect locked "r['failed'] and r['changed'] and named('failed') == {b'locked'} and named('changed') == {b'later'}"
expect locked "[e['reason'] for e in r['results'] if e['folder'] == 'locked'] == ['userinfo.txt is read-only']"
expect locked "r['msg'].startswith('1 user folder failed: locked (userinfo.txt is read-only)')"
[ "$(value later)$(value locked)" = 10 ] || fail "the run with a failed folder"

module missing -a "path=$tmp/nothere $exe"
expect missing "r['failed'] and r['complete'] is False and r['results'] == [] and r['rc'] == 2"
expect missing "'cannot list folder' in r['error'] and r['error'] in r['msg']"

# A journal, then its undo: check mode and diff mode first, then the real one.
mkdir -p "$tmp/jin/zero" "$tmp/jin/one"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' >"$tmp/jin/zero/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=1\r\n' >"$tmp/jin/one/userinfo.txt"
cp -R "$tmp/jin" "$tmp/jbefore"
module journal -a "path=$tmp/jin journal=$tmp/run.journal $exe"
expect journal "r['changed'] is True and not r.get('failed') and r['summary']['changed'] == 1"
[ "$(stat -c %a "$tmp/run.journal")" = 600 ] || fail "the journal's mode"
module journal_again -a "path=$tmp/jin journal=$tmp/run.journal $exe"
expect journal_again "r['failed'] and 'cannot create the journal' in r['msg']"
module undo_check -a "undo=$tmp/run.journal $exe" --check --diff
expect undo_check "r['changed'] is True and r['dry_run'] is True and [e['result'] for e in r['results']] == ['undone']"
expect undo_check "r['diff'][0]['before'].endswith('UTF8LISTING=1\\r\\n') and r['diff'][0]['after'].endswith('=0\\r\\n')"
grep -q "UTF8LISTING=1" "$tmp/jin/zero/userinfo.txt" || fail "check mode undid"
module undo -a "undo=$tmp/run.journal $exe"
expect undo "r['changed'] is True and not r.get('failed') and r['summary'] == {'seen': 1, 'undone': 1, 'nothing_to_undo': 0, 'failed': 0}"
diff -r "$tmp/jbefore" "$tmp/jin" >/dev/null || fail "the undo did not give the files back"
module undo_again -a "undo=$tmp/run.journal $exe"
expect undo_again "r['changed'] is False and not r.get('failed') and named('nothing_to_undo') == {b'zero'}"
printf 'not a journal\n' >"$tmp/bad.journal"
module undo_bad -a "undo=$tmp/bad.journal $exe"
expect undo_bad "r['failed'] and r['complete'] is False and 'not a journal' in r['error'] and r['rc'] == 2"

# backup: true, as ini_file has it: a journal beside the folder, named in backup_file; none
# where nothing changed or in check mode.
cp -R "$tmp/jbefore" "$tmp/bin"
module backup_check -a "path=$tmp/bin backup=true $exe" --check
expect backup_check "r['changed'] is True and 'backup_file' not in r"
module backup -a "path=$tmp/bin backup=true $exe"
expect backup "r['changed'] is True and r['backup_file'].startswith(os.path.dirname(sys.argv[3]) + '/bin.')"
backup=$(python3 -c 'import json, sys; print([t["hosts"]["localhost"] for p in json.load(open(sys.argv[1]))["plays"]
                     for t in p["tasks"]][-1]["backup_file"])' "$tmp/backup.json")
[ "$(stat -c %a "$backup")" = 600 ] || fail "the backup journal's mode"
module backup_again -a "path=$tmp/bin backup=true $exe"
expect backup_again "r['changed'] is False and not r.get('failed') and 'backup_file' not in r"
[ "$(ls "$tmp" | grep -c '^bin\..*\.journal$')" -eq 1 ] || fail "a run that changed nothing kept a journal"
module backup_undo -a "undo=$backup backup=true $exe"
expect backup_undo "r['failed'] and 'not with undo' in r['msg']"
module backup_undone -a "undo=$backup $exe"
expect backup_undone "r['changed'] is True and not r.get('failed') and named('undone') == {b'zero'}"
diff -r "$tmp/jbefore" "$tmp/bin" >/dev/null || fail "the backup's undo did not give the files back"

# Programs whose output is not a whole run's: each must fail the task.
fake() {
  printf '%s' "$3" >"$tmp/fake-$1.out"
  printf '#!/bin/sh\ncat "%s"\nexit %s\n' "$tmp/fake-$1.out" "$2" >"$tmp/fake-$1"
  chmod +x "$tmp/fake-$1"
  fakes="${fakes:+$fakes, }\"$tmp/fake-$1\""
}
nl='
'
line='{"folder":"a","result":"changed"}'
summary='{"summary":{"seen":1,"changed":1,"already_1":0,"no_settings_file":0,"failed":0},"changed":true,"dry_run":false,"complete":true}'
fake garbage 0 "not json$nl"
fake nothing 0 ""
fake no_summary 0 "$line$nl"
fake cut_off 0 "$line$nl$summary"
fake line_lost 0 "$summary$nl"
fake no_reason 0 "$(echo "$line" | sed 's/changed/failed/')$nl$(echo "$summary" | sed 's/"changed":1/"changed":0/; s/"failed":0/"failed":1/')$nl"
fake status 3 "$line$nl$summary$nl"
cat >"$tmp/fakes.yml" <<EOF
- hosts: all
  gather_facts: false
  tasks:
    - utf8listing:
        path: "$tmp/in"
        executable: "{{ item }}"
      loop: [$fakes]
      ignore_errors: true
EOF
ansible-playbook -i localhost, -c local -M "$library" "$tmp/fakes.yml" >"$tmp/fakes.json" 2>"$tmp/fakes.err" || true
expect fakes "len(r['results']) == 7 and all(i['failed'] for i in r['results'])"
expect fakes "all('not the JSON expected' in i['msg'] and not i['changed'] for i in r['results'] if not i['item'].endswith('status'))"
expect fakes "[i['msg'] for i in r['results'] if i['item'].endswith('status')] == ['exit status 3']"
echo "ansible ok"
