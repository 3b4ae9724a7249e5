# Counts the tests of node's TAP output (`node --test --test-reporter=tap`):
# each test without subtests once, as passed, failed or skipped (a skip or a
# todo); a test with subtests only when it failed on its own (a hook, a time
# limit) and none of its subtests did, so one fault is never counted twice.
# Prints "failed: NAME" for each failure, then "P F S" on the last line.
# Lines inside a YAML block (a test's details) are not test points.
/^ *---$/ { yaml = 1; next }
/^ *\.\.\.$/ { yaml = 0; next }
yaml { next }
/^ *1\.\.[0-9]+$/ {
  match($0, /^ */)
  plan[RLENGTH / 4] = 1
  next
}
/^ *(not )?ok [0-9]+ - / {
  match($0, /^ */)
  depth = RLENGTH / 4
  line = substr($0, RLENGTH + 1)
  bad = line ~ /^not ok/
  name = line
  sub(/^(not )?ok [0-9]+ - /, "", name)
  directive = name ~ / # (SKIP|TODO)( |$)/
  sub(/ # (SKIP|TODO)( .*)?$/, "", name)
  parent = plan[depth + 1]
  plan[depth + 1] = 0
  if (parent) {
    below = counted[depth]
    counted[depth] = 0
    if (!bad || below || directive) next
  } else if (directive) {
    skipped++
    next
  } else if (!bad) {
    passed++
    next
  }
  failed++
  print "failed: " name
  for (k = 0; k < depth; k++) counted[k] = 1
}
END { print passed + 0, failed + 0, skipped + 0 }
