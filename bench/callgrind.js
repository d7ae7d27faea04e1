'use strict';
// Reads what the instructions suite needs from a callgrind output file: the instructions executed
// (every thread, user space) and the calls into the allocator from outside it.

const fs = require('node:fs');

// What a caller allocates through. operator new and strdup are not listed: they call malloc.
const ENTRIES = new Set(['malloc', 'calloc', 'realloc', 'memalign', 'posix_memalign', 'aligned_alloc', 'valloc', 'pvalloc']);
// glibc's own calls between its entry points (realloc(NULL, n) and small alignments end in malloc)
// are one allocation, not two.
const INSIDE = /^(_mid_memalign|_int_|__libc_(malloc|calloc|realloc|memalign|valloc|pvalloc)$|tcache_|sysmalloc|malloc_)/;

function bare(name) {
  // Callgrind tells recursion levels apart as name'2, name'3.
  return name == null ? null : name.replace(/'\d+$/, '');
}

// -> {instructions, allocations, by_entry: {malloc: n, ...}}; throws when the file has no totals.
function readCallgrind(file) {
  const names = new Map();
  // Names are written in full once, as "(id) name", and as "(id)" after that.
  const nameOf = (text) => {
    const m = /^\((\d+)\)(?: (.*))?$/.exec(text);
    if (!m) return bare(text);
    if (m[2] !== undefined) names.set(m[1], bare(m[2]));
    return names.get(m[1]);
  };
  let fn = null;
  let cfn = null;
  let summary = null;
  let totals = null;
  const byEntry = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.startsWith('fn=')) fn = nameOf(line.slice(3));
    else if (line.startsWith('cfn=')) cfn = nameOf(line.slice(4));
    else if (line.startsWith('calls=')) {
      if (ENTRIES.has(cfn) && !ENTRIES.has(fn) && !INSIDE.test(fn || ''))
        byEntry[cfn] = (byEntry[cfn] || 0) + Number(line.slice(6).split(' ')[0]);
    } else if (line.startsWith('summary:')) summary = Number(line.slice(8).trim().split(/\s+/)[0]);
    else if (line.startsWith('totals:')) totals = Number(line.slice(7).trim().split(/\s+/)[0]);
  }
  const instructions = summary ?? totals;
  if (!Number.isFinite(instructions)) throw new Error(`${file} has no instruction total`);
  return { instructions, allocations: Object.values(byEntry).reduce((a, b) => a + b, 0), by_entry: byEntry };
}

module.exports = { readCallgrind };
