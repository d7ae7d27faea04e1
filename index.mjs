// The ES module face of the package: the same addon object as require('tessark'), its members also
// as named exports (Node.js cannot see the names of a native module's exports by itself).
import { createRequire } from 'node:module';

const addon = createRequire(import.meta.url)('./index.js');

export const { JsHttpClient, JsSseClient, JsSseStream, sseClient, sseStream } = addon;
export default addon;
