import { z } from "zod/mini";
import { en } from "zod/locales";

// zod/mini carries no locale of its own: without English every issue would read "Invalid input",
// and the page shows the issue list as text. Jitless keeps any schema from probing `new Function`,
// which the page's content security policy forbids; every schema module imports z from here so
// this runs before the first schema is built.
z.config({ ...en(), jitless: true });

export { z };
