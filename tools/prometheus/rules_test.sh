#!/bin/sh
# The shipped alert rules: valid (promtool check rules) and firing as their
# tests say on series written as errmon writes them (promtool test rules).
# Exit status 77 (skipped) where promtool is missing.
# usage: rules_test.sh DIR
if ! command -v promtool >/dev/null 2>&1; then
    printf 'prometheus_rules: Skipped\npromtool is missing (Debian package prometheus; scripts/deps.sh installs it)\n'
    exit 77
fi
cd "$1" || exit 1
promtool check rules viradode.rules.yml || exit 1
promtool test rules viradode.rules.test.yml
