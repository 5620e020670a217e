# Demo part: orp's command line.
echo "== orp: the command line"
step orp
step orp --repo=ftp://mirror.example/ list
step orp --target-prefix=/mnt/newroot frobnicate
