// The types of index.mjs: the named exports of index.d.ts, and the whole module as the default.
import * as tessark from './index.js';

export * from './index.js';
export default tessark;
