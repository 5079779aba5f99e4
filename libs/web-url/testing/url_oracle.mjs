// Reads a JSON array of URL texts and prints, for each, how Node's URL reads it: null when
// it throws, otherwise its fields and its query's form pairs.
import { readFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = inputs.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch {
    return null;
  }
  const { href, protocol, username, password, host, hostname, port, pathname, search, hash, origin } = url;
  const params = [...url.searchParams];
  return { href, protocol, username, password, host, hostname, port, pathname, search, hash, origin, params };
});
process.stdout.write(JSON.stringify(results));
