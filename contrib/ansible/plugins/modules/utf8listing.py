#!/usr/bin/python
# -*- coding: utf-8 -*-
# Drives the command line utf8listing-sweep on a managed host.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: utf8listing
short_description: Set UTF8LISTING=1 for every user folder in a server's Inboxes folder
description:
  - Runs C(utf8listing-sweep --json) on the host over the Inboxes folder I(path). For every user
    folder directly inside it, key C(UTF8LISTING) in section C(OTHERS) of C(userinfo.txt) is made 1;
    each folder's result is returned.
  - In check mode the command line runs with C(--dry-run), which writes nothing; the results and
    C(changed) tell what a real run would do. In diff mode (C(--diff)) each changed file's text
    before and after is returned in C(diff).
  - The task fails when a user folder failed (the others are still handled) unless I(allow_failed)
    names it, when the run did not complete (I(path) cannot be listed, another sweep of it is
    running, a signal stopped it), when the exit status is not 0, or when the output is not the
    JSON the command line gives. C(changed) says whether a file was changed, failed or not.
  - When no user folder holds a C(userinfo.txt), I(path) is probably not the server's data folder;
    the task then warns.
  - For Windows hosts use M(ansible.windows.win_command) as shown in this directory's README.md.
requirements:
  - utf8listing-sweep on the host (the .deb installs it as /usr/bin/utf8listing-sweep)
  - Python 3 on the host
options:
  path:
    description:
      - The server's data folder that holds the user folders (Inboxes). Required unless I(undo)
        is given.
    type: path
  journal:
    description:
      - Keep a journal of the run in this file on the host (C(--journal)), before each change a
        line describing it, on disk. The file must not exist yet and must lie outside I(path);
        the command line creates it, mode 0600. Give it to I(undo) later to put the changes
        back. Not written in check mode.
    type: path
  backup:
    description:
      - Keep a journal as I(journal) does, in a new file beside I(path) (never inside it) named
        C(PATH.PID.YYYY-MM-DD@HH:MM:SS.journal), and return its name as C(backup_file), as
        M(ansible.builtin.ini_file) does. A run that changed nothing keeps no
        journal and returns no C(backup_file); nor does check mode. Give C(backup_file) to
        I(undo) to put the changes back.
    type: bool
    default: false
  undo:
    description:
      - Instead of the sweep, undo the changes journalled in this file on the host (C(--undo)),
        where the files still show them; the folder is the journal's own. Each result is then
        C(undone), C(nothing_to_undo) or C(failed). Check mode says what would be undone, diff
        mode shows each file's change.
    type: path
  executable:
    description:
      - The command line to run. A bare name is looked up on the host's C(PATH) (and the usual
        sbin folders); a name with a slash is taken as the path of the program.
    type: str
    default: utf8listing-sweep
  jobs:
    description:
      - How many user folders the command line keeps in hand at once (C(--jobs)), 1 to 256.
        Its default (16) when not given; lower it to be gentler on a busy disk.
    type: int
  codepage:
    description:
      - Read the settings files as the server does in this Windows code page (C(--codepage)), for
        example 950 for Big5; one of 874, 932, 936, 949, 950, 1250 to 1258, 1361 and 65001. When
        not given, C(UTF8LISTING_CODEPAGE) from the host's environment, else byte by byte.
    type: int
  allow_failed:
    description:
      - User folders whose failure does not fail the task, as shell patterns (C(fnmatch)) of
        their names; C('*') allows every folder to fail. Each allowed failure becomes a warning
        and stays in C(results) and C(failed_folders). A run that did not complete still fails.
    type: list
    elements: str
    default: []
attributes:
  check_mode:
    support: full
    description: Runs the command line with C(--dry-run), which writes and removes nothing.
  diff_mode:
    support: full
    description: Returns each changed (in check mode, would-be changed) settings file's text before and after.
  platform:
    support: full
    platforms: posix
notes:
  - Folder names are exact. A byte of a name that is not part of valid UTF-8 arrives as a lone
    surrogate U+DC80 to U+DCFF (Python's C(surrogateescape)); Ansible's default output shows it
    as C(?), the JSON callback as C(\udcXX). In C(msg) such a byte reads C(\xNN).
  - The settings files belong to the server; the task usually needs C(become).
author:
  - UTF8LISTING helper developers
'''

EXAMPLES = r'''
- name: Set UTF8LISTING=1 for every user
  utf8listing.helper.utf8listing:
    path: /srv/data/Inboxes
  become: true
  register: sweep

- name: Only say what would change, and show how (also what --check --diff does)
  utf8listing.helper.utf8listing:
    path: /srv/data/Inboxes
  check_mode: true
  diff: true

- name: Two folders known to be read-only on purpose do not fail the play
  utf8listing.helper.utf8listing:
    path: /srv/data/Inboxes
    allow_failed: [archive, "test-*"]

- name: A copy of the program outside PATH, gentler on the disk, Big5 files
  utf8listing.helper.utf8listing:
    path: /srv/data/Inboxes
    executable: /opt/utf8listing/utf8listing-sweep
    jobs: 4
    codepage: 950

- name: The change, with a journal kept on the host to undo it later
  utf8listing.helper.utf8listing:
    path: /srv/data/Inboxes
    journal: /root/utf8listing-{{ ansible_date_time.iso8601_basic_short }}.journal
  become: true

- name: The same, the module naming the journal (returned as backup_file)
  utf8listing.helper.utf8listing:
    path: /srv/data/Inboxes
    backup: true
  become: true
  register: sweep

- name: Put back only what that run changed, where it still stands
  utf8listing.helper.utf8listing:
    undo: /root/utf8listing-20261219T061500.journal
  become: true

- name: The folders that were changed
  ansible.builtin.debug:
    msg: "{{ sweep.results | selectattr('result', 'equalto', 'changed') | map(attribute='folder') | list }}"
'''

RETURN = r'''
backup_file:
  description: The journal I(backup) kept, for I(undo).
  returned: when backup is true and the run changed or tried to change a file
  type: str
  sample: /srv/data/Inboxes.4120.2026-12-19@06:15:00.journal
changed:
  description: Some settings file was changed (in check mode, would be changed), whether the task failed or not.
  returned: always
  type: bool
diff:
  description: In diff mode, one entry per changed settings file, its text before and after.
  returned: in diff mode, when the command line gave its JSON
  type: list
  elements: dict
  sample:
    - {before_header: /srv/data/Inboxes/alice/userinfo.txt, after_header: /srv/data/Inboxes/alice/userinfo.txt,
       before: "[OTHERS]\r\nUTF8LISTING=0\r\n", after: "[OTHERS]\r\nUTF8LISTING=1\r\n"}
failed_folders:
  description: The user folders that failed (in check mode, would fail), with their reasons, allowed or not.
  returned: when the command line gave its JSON
  type: list
  elements: dict
  sample:
    - {folder: frank, reason: userinfo.txt is read-only}
dry_run:
  description: The run was a dry run (check mode).
  returned: when the command line gave its JSON
  type: bool
  sample: false
complete:
  description:
    - Every user folder was visited. False when the Inboxes folder could not be listed, another
      sweep of it was running, or a signal stopped the run; C(error) says which.
  returned: when the command line gave its JSON
  type: bool
  sample: true
error:
  description: Why the run is not complete.
  returned: when complete is false
  type: str
  sample: "/srv/data/Inboxes/: cannot list folder: No such file or directory"
results:
  description: One entry per user folder, in the order they were done.
  returned: when the command line gave its JSON
  type: list
  elements: dict
  contains:
    folder:
      description: The user folder's name, exact (see the notes for bytes that are not UTF-8).
      type: str
      sample: frank
    result:
      description: One of C(changed), C(already_1), C(no_settings_file), C(failed); with I(undo), one of C(undone), C(nothing_to_undo), C(failed).
      type: str
      sample: failed
    reason:
      description: Why the folder failed, naming the file.
      type: str
      returned: when result is failed
      sample: userinfo.txt is read-only
  sample:
    - {folder: alice, result: changed}
    - {folder: bob, result: already_1}
    - {folder: frank, result: failed, reason: userinfo.txt is read-only}
summary:
  description: How many user folders were seen, and how many had each result.
  returned: when the command line gave its JSON
  type: dict
  contains:
    seen:
      description: User folders seen.
      type: int
    changed:
      description: Changed (in check mode, would change).
      type: int
    already_1:
      description: The value already was 1.
      type: int
    no_settings_file:
      description: No userinfo.txt in the folder.
      type: int
    failed:
      description: Failed (in check mode, would fail).
      type: int
  sample: {seen: 3, changed: 1, already_1: 1, no_settings_file: 0, failed: 1}
msg:
  description:
    - On failure, first the failed folders with their reasons (the first 20; C(failed_folders) has
      them all), then the error, or the exit status and stderr.
  returned: failure
  type: str
  sample: "1 user folder failed: frank (userinfo.txt is read-only)"
rc:
  description: The command line's exit status.
  returned: when the command line ran
  type: int
  sample: 1
stderr:
  description: The command line's notes and summary line.
  returned: when the command line ran
  type: str
cmd:
  description: The command line as run.
  returned: when the command line ran
  type: list
  elements: str
  sample: [/usr/bin/utf8listing-sweep, --json, --, /srv/data/Inboxes]

stdout:
  description: The output as given, to see what was wrong with it.
  returned: when the output is not the JSON expected
  type: str
'''

import fnmatch
import json
import os
import time

from ansible.module_utils.basic import AnsibleModule

FOLDER_RESULTS = ('changed', 'already_1', 'no_settings_file', 'failed')
# An undo's results, and which of them is a change.
UNDO_RESULTS = ('undone', 'nothing_to_undo', 'failed')
# The code pages the command line reads, as its --codepage takes them.
CODEPAGES = (874, 932, 936, 949, 950) + tuple(range(1250, 1259)) + (1361, 65001)
# How many failed folders msg names; failed_folders has them all.
MSG_FOLDERS = 20
WARNING = 'utf8listing-sweep: warning: '


class OutputError(Exception):
    pass


def readable(name):
    """`name` for a message: a byte that is not UTF-8 as \\xNN."""
    return name.encode('utf-8', 'surrogateescape').decode('utf-8', 'backslashreplace')


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def check_folder(entry, kinds):
    changed = kinds[0]
    if not isinstance(entry.get('folder'), str) or entry.get('result') not in kinds:
        raise OutputError('not a folder line: %s' % json.dumps(entry))
    if (entry['result'] == 'failed') != isinstance(entry.get('reason'), str):
        raise OutputError('a failed folder needs a reason, no other one has one: %s' % json.dumps(entry))
    texts = [isinstance(entry.get(k), str) for k in ('before', 'after') if k in entry]
    if texts and (texts != [True, True] or entry['result'] != changed):
        raise OutputError('a diff comes with a changed folder only, before and after: %s' % json.dumps(entry))


def check_summary(end, results, kinds):
    counts = end.get('summary')
    flags = ('changed', 'dry_run', 'complete')
    if not isinstance(counts, dict) or not all(isinstance(end.get(f), bool) for f in flags):
        raise OutputError('not a summary line: %s' % json.dumps(end))
    if not end['complete'] and not isinstance(end.get('error'), str):
        raise OutputError('an incomplete run without its error: %s' % json.dumps(end))
    # The counts must agree with the lines: a lost or extra line means the
    # output is not the whole run's.
    expected = dict((r, sum(1 for e in results if e['result'] == r)) for r in kinds)
    expected['seen'] = len(results)
    if any(not is_int(counts.get(k)) or counts[k] != n for k, n in expected.items()):
        raise OutputError('the summary %s does not match the %d folder lines' % (json.dumps(counts), len(results)))
    if end['changed'] != (counts[kinds[0]] > 0):
        raise OutputError('"changed" does not match the summary: %s' % json.dumps(end))


def parse_output(stdout, kinds=FOLDER_RESULTS):
    """The folder entries and the summary of a --json run, or OutputError."""
    try:
        text = stdout.decode('utf-8')
    except UnicodeDecodeError as e:
        raise OutputError('not UTF-8: %s' % e)
    # Split on newlines only: str.splitlines would also split inside a name
    # holding U+2028 or U+0085, which the JSON carries unescaped.
    lines = text.split('\n')
    if lines[-1] != '':
        raise OutputError('the last line is cut off')
    entries = []
    for line in lines[:-1]:
        try:
            entry = json.loads(line)
        except ValueError as e:
            raise OutputError('a line is not JSON (%s): %s' % (e, line[:200]))
        if not isinstance(entry, dict):
            raise OutputError('a line is not a JSON object: %s' % line[:200])
        entries.append(entry)
    if not entries or 'summary' not in entries[-1]:
        raise OutputError('no summary line at the end')
    results, end = entries[:-1], entries[-1]
    for entry in results:
        check_folder(entry, kinds)
    check_summary(end, results, kinds)
    return results, end


def find_program(module, name):
    if os.sep in name or (os.altsep and os.altsep in name):
        path = os.path.expanduser(name)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            module.fail_json(msg='executable %s is not a program that can be run' % path)
        return path
    path = module.get_bin_path(name)
    if path is None:
        module.fail_json(msg='%s not found on PATH (%s): install it, or give executable as a path'
                         % (name, os.environ.get('PATH', '')))
    return path


def folders_failed(failed, dry_run):
    """The failed folders for a message, the first MSG_FOLDERS of them named."""
    named = '; '.join('%s (%s)' % (readable(e['folder']), readable(e['reason'])) for e in failed[:MSG_FOLDERS])
    more = ' and %d more (see failed_folders)' % (len(failed) - MSG_FOLDERS) if len(failed) > MSG_FOLDERS else ''
    return '%d user folder%s %s: %s%s' % (len(failed), '' if len(failed) == 1 else 's',
                                          'would fail' if dry_run else 'failed', named, more)


def problems_of(failed, end, rc, stderr):
    """What makes the task fail, for its msg, the failed folders first; empty when nothing does.
    `failed` are the failures not allowed; the exit status of allowed ones is no problem."""
    problems = []
    if failed:
        problems.append(folders_failed(failed, end['dry_run']))
    if not end['complete']:
        problems.append('the run did not complete: %s' % readable(end['error']))
    only_allowed = rc == 1 and end['complete'] and not failed and end['summary']['failed'] > 0
    if rc != 0 and not only_allowed:
        # stderr only when nothing else says why.
        detail = '' if problems or not stderr.strip() else ': ' + stderr.strip()
        problems.append('exit status %d%s' % (rc, detail))
    return problems


def holds_a_change(journal):
    """Whether a journal records a change (made, or begun and failed)."""
    with open(journal, 'rb') as f:
        return any(line.startswith(b'{"seq":') for line in f)


def diff_of(path, entry):
    name = os.path.join(path, entry['folder'], 'userinfo.txt')
    return dict(before_header=name, after_header=name, before=entry['before'], after=entry['after'])


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type='path'),
            journal=dict(type='path'),
            undo=dict(type='path'),
            backup=dict(type='bool', default=False),
            executable=dict(type='str', default='utf8listing-sweep'),
            jobs=dict(type='int'),
            codepage=dict(type='int'),
            allow_failed=dict(type='list', elements='str', default=[]),
        ),
        supports_check_mode=True,
        required_one_of=[('path', 'undo')],
        mutually_exclusive=[('path', 'undo'), ('journal', 'undo')],
    )
    params = module.params
    if params['backup'] and (params['undo'] is not None or params['journal'] is not None):
        module.fail_json(msg='backup keeps a journal of a sweep: not with %s'
                         % ('undo' if params['undo'] is not None else 'journal, which names one'))
    # Checked here, so that the task says what is wrong rather than the command line's usage.
    if params['jobs'] is not None and not 1 <= params['jobs'] <= 256:
        module.fail_json(msg='jobs must be from 1 to 256, not %d' % params['jobs'])
    if params['codepage'] is not None and params['codepage'] not in CODEPAGES:
        module.fail_json(msg='codepage %d is not one the command line reads; it reads %s'
                         % (params['codepage'], ', '.join(str(c) for c in CODEPAGES)))
    cmd = [find_program(module, params['executable']), '--json']
    if module.check_mode:
        cmd.append('--dry-run')
    if module._diff:
        cmd.append('--diff')
    if params['jobs'] is not None:
        cmd += ['--jobs', str(params['jobs'])]
    if params['codepage'] is not None:
        cmd += ['--codepage', str(params['codepage'])]
    # The name ini_file's backup would take, beside the folder rather than
    # inside it, where the command line refuses a journal.
    backup = None
    if params['backup'] and not module.check_mode:
        backup = '%s.%d.%s.journal' % (params['path'].rstrip('/') or '/', os.getpid(),
                                       time.strftime('%Y-%m-%d@%H:%M:%S'))
        if os.path.lexists(backup):
            module.fail_json(msg='backup: %s exists already' % backup)
        cmd += ['--journal', backup]
    if params['journal'] is not None:
        cmd += ['--journal', params['journal']]
    undo = params['undo'] is not None
    kinds = UNDO_RESULTS if undo else FOLDER_RESULTS
    if undo:
        cmd += ['--undo', params['undo']]
    else:
        cmd += ['--', params['path']]

    # Bytes back, to check they are UTF-8. The path option had ~ and $VAR
    # expanded once already; a second expansion would change the folder.
    rc, out, err = module.run_command(cmd, encoding=None, expand_user_and_vars=False)
    stderr = err.decode('utf-8', 'backslashreplace')
    ran = dict(cmd=cmd, rc=rc, stderr=stderr)
    try:
        results, end = parse_output(out, kinds)
        if end['dry_run'] != module.check_mode:
            raise OutputError('"dry_run" is %s in %s' % (end['dry_run'], 'check mode' if module.check_mode else 'a real run'))
    except OutputError as e:
        # Whatever happened on the host is unknown: never reported as fine.
        module.fail_json(msg='%s gave output that is not the JSON expected (%s); exit status %d%s'
                         % (cmd[0], e, rc, '; stderr: ' + stderr.strip() if stderr.strip() else ''),
                         stdout=out.decode('utf-8', 'backslashreplace'), **ran)

    for line in stderr.splitlines():
        if line.startswith(WARNING):
            module.warn(line[len(WARNING):])
    failed = [dict(folder=e['folder'], reason=e['reason']) for e in results if e['result'] == 'failed']
    allowed = [e for e in failed if any(fnmatch.fnmatchcase(e['folder'], p) for p in params['allow_failed'])]
    if allowed:
        module.warn('allowed to fail: ' + folders_failed(allowed, end['dry_run']))
    # The folders' own lines, without the texts diff mode adds.
    folders = [dict((k, v) for k, v in e.items() if k not in ('before', 'after')) for e in results]
    result = dict(changed=end['changed'], dry_run=end['dry_run'], complete=end['complete'],
                  failed_folders=failed, results=folders, summary=end['summary'], **ran)
    if module._diff:
        result['diff'] = [diff_of(params['path'] or '', e) for e in results if 'before' in e]
    if not end['complete']:
        result['error'] = end['error']
    # A journal the command line refused to make is not ours: never named, never removed.
    if backup is not None and os.path.lexists(backup) and (end['complete'] or backup not in end.get('error', '')):
        if holds_a_change(backup):
            result['backup_file'] = backup
        else:
            # Only the run's first and last lines: nothing to undo, as ini_file keeps no backup
            # of a file it did not change.
            os.remove(backup)
    problems = problems_of([e for e in failed if e not in allowed], end, rc, stderr)
    if problems:
        module.fail_json(msg='; '.join(problems), **result)
    # Said outright: Ansible fails a task whose rc is not 0 unless told it did not fail, and the
    # exit status of allowed failures is 1.
    module.exit_json(failed=False, **result)


if __name__ == '__main__':
    main()
