#!/bin/sh
# The language-detection tool's stand-in: the size of each language's files under /repo and its
# share of them, as the tool answers with --json ({"Go":{"size":120,"percentage":"60.00"}}).
cd /repo || exit 1
find . -type f ! -path './.git/*' | while read -r f; do
  case "$f" in
    *.go) l=Go ;;
    *.js) l=JavaScript ;;
    *.ts) l=TypeScript ;;
    *.java) l=Java ;;
    *.c|*.h) l=C ;;
    *.sh) l=Shell ;;
    *.html) l=HTML ;;
    */Makefile) l=Makefile ;;
    */Norvakfile) l=Norvakfile ;;
    *) continue ;;
  esac
  echo "$l $(wc -c < "$f")"
done | awk '{ size[$1] += $2; all += $2 }
  END {
    printf "{"
    n = 0
    for (l in size) printf "%s\"%s\":{\"size\":%d,\"percentage\":\"%.2f\"}", (n++ ? "," : ""), l, size[l], 100 * size[l] / all
    print "}"
  }'
