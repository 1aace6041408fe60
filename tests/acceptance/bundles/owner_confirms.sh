#!/bin/sh
# The device owner of a test host: confirms a remote-control prompt only when it shows the
# verification code given as the first argument (the one the viewer displays).
expected=$1
shift
case "$*" in
  *"核对码 $expected"*) exit 0 ;;
  *) exit 1 ;;
esac
