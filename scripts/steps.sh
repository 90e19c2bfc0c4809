# shellcheck shell=bash
# Sourced by the scripts that report their steps: "==> NAME" when a step begins and
# "==> NAME took N s" when it ends; step_started holds when the current step began.
step_started=0
step() {
    echo "==> $1"
    step_started=$SECONDS
}
step_done() { echo "==> $1 took $((SECONDS - step_started)) s"; }
