#!/bin/sh
# The strip the package build installs with: like Debian's dh_strip, it also
# drops the compiler's .comment and the .note section.
exec strip --remove-section=.comment --remove-section=.note "$@"
