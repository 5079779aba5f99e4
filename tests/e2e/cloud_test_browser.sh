#!/usr/bin/env bash
# cloud_test_browser.sh URL
# The browser of the pairing end to end: fetches the sign-in page the app opened, as a
# browser would, and opens the velotra:// callback the page answers with through the
# desktop's handler for that scheme. Each step is logged to $VELOTRA_TEST_BROWSER_LOG.
set -euo pipefail
url=$1
location=$(curl -sS --cacert "$VELOTRA_TEST_CA" -o /dev/null -D - "$url" | tr -d '\r' |
  sed -n 's/^[Ll]ocation: //p')
echo "opened $url; callback $location" >>"$VELOTRA_TEST_BROWSER_LOG"
[[ $location == velotra://* ]]
exec xdg-open "$location"
