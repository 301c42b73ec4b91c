// The page's one open-request slot; it lives as long as the page.
import { OpenRequestSlot } from "../ipc/openRequests";

export const openRequests = new OpenRequestSlot(() => {});
