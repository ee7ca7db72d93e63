#!/bin/sh
# Makes a sample Inboxes folder whose user folders show every kind of line:
# OK (value 0, key missing, section missing), PASS (already 1, no file) and
# FAIL (a read-only settings file).
set -eu
inboxes=$1
rm -rf "$inboxes"
mkdir -p "$inboxes"
cd "$inboxes"
mkdir alice bob carol dave erin frank
printf '[MAIN]\r\nNAME=Alice\r\n[OTHERS]\r\nUTF8LISTING=0\r\nSIGNATURE=1\r\n' > alice/userinfo.txt
printf '[MAIN]\r\nNAME=Bob\r\n[OTHERS]\r\nUTF8LISTING=1\r\n' > bob/userinfo.txt
printf '[MAIN]\r\nNAME=Carol\r\n[OTHERS]\r\nSIGNATURE=0\r\n' > carol/userinfo.txt
printf '[MAIN]\r\nNAME=Erin\r\n' > erin/userinfo.txt
printf '[MAIN]\r\nNAME=Frank\r\n[OTHERS]\r\nUTF8LISTING=0\r\n' > frank/userinfo.txt
chmod a-w frank/userinfo.txt
# dave has no settings file yet.
