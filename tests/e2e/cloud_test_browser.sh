#!/usr/bin/env bash
# cloud_test_browser.sh URL
# The browser of the cloud end to end runs: fetches the page the app opened, as a browser
# would. A velotra:// redirect (the sign-in page's callback) is opened through the desktop's
# handler for that scheme; any other page is only shown. Each step is logged to
# $VELOTRA_TEST_BROWSER_LOG.
set -euo pipefail
url=$1
headers=$(curl -sS --cacert "$VELOTRA_TEST_CA" -o /dev/null -D - "$url" | tr -d '\r')
location=$(sed -n 's/^[Ll]ocation: //p' <<<"$headers")
if [[ -z $location ]]; then
  echo "showed $url; status $(head -n 1 <<<"$headers" | cut -d ' ' -f 2)" >>"$VELOTRA_TEST_BROWSER_LOG"
  exit 0
fi
echo "opened $url; callback $location" >>"$VELOTRA_TEST_BROWSER_LOG"
[[ $location == velotra://* ]]
exec xdg-open "$location"
