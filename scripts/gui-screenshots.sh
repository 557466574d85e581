#!/bin/sh
# Screenshots of the graphical interface, taken under an X server of the
# tests' own (Xvfb): the main window with a few items, the statistics
# window during a transfer, the password dialog and the summary dialog.
#
#   scripts/gui-screenshots.sh BUILD_DIR OUT_DIR
#
# BUILD_DIR holds a built gtk_tests (cmake --build BUILD_DIR --target
# gtk_tests); the PNG files land in OUT_DIR.
set -eu
build=${1:?usage: gui-screenshots.sh BUILD_DIR OUT_DIR}
out=${2:?usage: gui-screenshots.sh BUILD_DIR OUT_DIR}
mkdir -p "$out"
ZINTRA_GUI_SCREENSHOTS=$(cd "$out" && pwd) "$build/tests/gtk_tests" \
  --gtest_filter='MainGuiTest.*:StatsGuiTest.*:RootsGuiTest.PasswordReachesTheRemoteShell:DocsGuiTest.SummaryDetailsAreCollapsedAndFilled'
ls -l "$out"/*.png
