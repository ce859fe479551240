# shellcheck shell=bash
# Start hook: the simulated camera's parameter store under QUILLVISTA_ROOT.
# Seeded once from platform/axparameter/seed; values changed during earlier
# runs (through parhandclient or the program) are kept.

start() {
  local store=$QV_RUN_DIR/var/lib/axparameter seed target
  mkdir -p "$store"
  for seed in "$QV_SOURCE_DIR"/platform/axparameter/seed/*.conf; do
    target=$store/$(basename "$seed")
    [ -e "$target" ] || cp "$seed" "$target"
  done
}

stop() {
  :  # files only; nothing runs
}
