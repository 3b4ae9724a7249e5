# Counts the tests of node's TAP output (`node --test --test-reporter=tap`):
# each test without subtests once, as passed, failed or skipped (a skip or a
# todo); a test with subtests only when it failed on its own (a hook, a time
# limit) and none of its subtests did, so one fault is never counted twice.
# Prints "failed: NAME" for each failure, then "P F S" on the last line.
# Lines inside a YAML block (a test's details) are not test points.
# A test that started ("# Subtest: NAME") and never reported a result is a
# failure too: a file whose output ends early (its process gone, or its last
# results lost at its exit) must not pass for having said nothing.
function lose_from(depth,    k, deepest) {
  deepest = -1
  for (k = depth; k in waiting; k++) {
    if (waiting[k] != "") deepest = k
  }
  if (deepest >= 0) {
    failed++
    print "failed: " waiting[deepest] " (it started and never reported a result)"
    # Its parents' own failures, if they report any, are this one.
    for (k = 0; k < deepest; k++) counted[k] = 1
  }
  for (k = depth; k in waiting; k++) waiting[k] = ""
}
/^ *---$/ { yaml = 1; next }
/^ *\.\.\.$/ { yaml = 0; next }
yaml { next }
/^ *# Subtest: / {
  match($0, /^ */)
  depth = RLENGTH / 4
  lose_from(depth)
  name = substr($0, RLENGTH + 1)
  sub(/^# Subtest: /, "", name)
  waiting[depth] = name
  next
}
/^ *1\.\.[0-9]+$/ {
  match($0, /^ */)
  plan[RLENGTH / 4] = 1
  next
}
/^ *(not )?ok [0-9]+ - / {
  match($0, /^ */)
  depth = RLENGTH / 4
  line = substr($0, RLENGTH + 1)
  lose_from(depth + 1)
  waiting[depth] = ""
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
END {
  lose_from(0)
  print passed + 0, failed + 0, skipped + 0
}
