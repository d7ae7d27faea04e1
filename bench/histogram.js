'use strict';
// Latency histogram in nanoseconds with a fixed footprint, so that recording a million samples does not
// itself show up in the peak RSS being measured. Log-linear buckets: exact below 128 ns, then 64 buckets
// per power of two (under 1.6 % error). bench/bench_common.h holds the same layout for the C clients.

const SUB = 64;
const BUCKETS = 2 * SUB + 40 * SUB;

function msb(v) {
  let m = 0;
  if (v >= 2 ** 32) {
    m = 32;
    v = Math.floor(v / 2 ** 32);
  }
  return m + 31 - Math.clz32(v);
}

function bucketOf(ns) {
  const v = Math.max(0, Math.floor(ns));
  if (v < 2 * SUB) return v;
  const shift = msb(v) - 6;
  const idx = 2 * SUB + (shift - 1) * SUB + (Math.floor(v / 2 ** shift) - SUB);
  return Math.min(idx, BUCKETS - 1);
}

function bucketMid(idx) {
  if (idx < 2 * SUB) return idx;
  const shift = Math.floor((idx - 2 * SUB) / SUB) + 1;
  const low = (SUB + ((idx - 2 * SUB) % SUB)) * 2 ** shift;
  return low + 2 ** shift / 2;
}

class Histogram {
  constructor() {
    this.counts = new Float64Array(BUCKETS);
    this.total = 0;
  }

  record(ns) {
    this.counts[bucketOf(ns)] += 1;
    this.total += 1;
  }

  // q in [0, 1]; nanoseconds, or null when empty.
  quantile(q) {
    if (this.total === 0) return null;
    const rank = Math.max(1, Math.ceil(q * this.total));
    let seen = 0;
    for (let i = 0; i < BUCKETS; i++) {
      seen += this.counts[i];
      if (seen >= rank) return bucketMid(i);
    }
    return bucketMid(BUCKETS - 1);
  }
}

module.exports = { Histogram, bucketOf, bucketMid, BUCKETS };
