import { z } from "zod";

// Object schemas decide at construction whether to compile a fast parser with `new Function`,
// which the page's content security policy forbids; every schema module imports z from here so
// this runs before the first schema is built.
z.config({ jitless: true });

export { z };
