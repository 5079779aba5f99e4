import type { PageController, PageState } from "../controller";

export type ViewProps = { state: PageState; controller: PageController };
