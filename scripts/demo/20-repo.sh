# Demo part: a repository built from the bundled sample sources, refreshed
# over file://, then searched and shown; nothing is installed yet.
echo
echo "== orp: a file:// repository, refresh and the query commands"
step python3 "$DEMO_SRC/tools/orp_repo.py" /tmp/sample-repo "$DEMO_SRC/samples/repo"
step orp --repo=file:///tmp/sample-repo refresh
step orp search hello
step orp search greet
step orp show hello
step orp show hello@1.2
step orp show distro-base
step orp show hello@9
step orp list
