'use strict';
// One case of the slow-consumer suite on tessark's Node.js face, in a process of its own:
//   node bench/slow_js.js '{"case":..., "url":..., "bytes":N, "events":N, "stallMs":N, "timeoutMs":N, "maxSeconds":N}'
// Cases: execute-stream, sse-client (closed once all events are in), sse-stream (its stream ends):
// the consumer blocks the JavaScript thread for stallMs at its first piece of data, then takes the rest, bomb (get with timeoutMs), get-large (one buffered
// body). Prints one JSON line: the peak RSS growth over the RSS just before the request, and the
// milliseconds from the start to the last data and to the final event.

const fs = require('node:fs');
const path = require('node:path');

function status() {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const grab = (key) => Number((text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
  return { rss: grab('VmRSS'), hwm: grab('VmHWM') };
}

// Lets VmHWM count from now on; without it the start-up peak may hide a smaller growth.
function resetPeak() {
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
    return true;
  } catch {
    return false;
  }
}

function stall(ms) {
  if (ms > 0) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function base64Bytes(text) {
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return (text.length / 4) * 3 - pad;
}

function isTimeout(message) {
  return /TIMEOUT|timed out/.test(message);
}

async function main() {
  const spec = JSON.parse(process.argv[2]);
  const addon = require(path.join(__dirname, '..', 'index.js'));
  const client = new addon.JsHttpClient(JSON.stringify({ response_timeout_ms: 600000, max_concurrency: 4 }));
  // Warm: the library, curl and a pooled connection are in place before the baseline is read.
  await client.get(new URL('/stream/5', spec.url).href);
  const resettable = resetPeak();
  const before = status();
  const t0 = process.hrtime.bigint();
  const ms = () => Number(process.hrtime.bigint() - t0) / 1e6;
  const out = { client: 'tessark-js', case: spec.case, stall_ms: spec.stallMs || 0, bytes: 0, expected: spec.bytes };

  const finished = await new Promise((resolve) => {
    const guard = setTimeout(() => resolve({ error: `no final event within ${spec.maxSeconds} s` }), spec.maxSeconds * 1000);
    const end = (r) => {
      clearTimeout(guard);
      resolve(r);
    };
    let stalled = false;
    const firstData = () => {
      if (!stalled) {
        stalled = true;
        stall(spec.stallMs);
      }
    };
    if (spec.case === 'execute-stream') {
      client.executeStream('GET', spec.url, null, null, (_, json) => {
        const m = JSON.parse(json);
        if (m.type === 'Chunk') {
          firstData();
          out.bytes += base64Bytes(m.data);
          if (out.bytes >= spec.bytes) out.ms_to_last_data = ms();
        } else if (m.type === 'Done') end({ outcome: 'done' });
        else if (m.type === 'Error') end({ error: m.message });
      });
    } else if (spec.case === 'sse-client' || spec.case === 'sse-stream') {
      let lines = 0;
      let handle = null;
      let closing = false;
      const open = spec.case === 'sse-client' ? addon.sseClient : addon.sseStream;
      handle = open(JSON.stringify({ url: spec.url, timeout_ms: 600000 }), (_, json) => {
        const m = JSON.parse(json);
        if (m.type === 'Line') {
          firstData();
          if (!m.data.startsWith('data:')) return;
          lines++;
          out.bytes += m.data.length + 2;
          if (lines === spec.events) {
            out.ms_to_last_data = ms();
            // The reconnecting client is closed once it has everything; the one-shot stream ends.
            if (spec.case === 'sse-client') {
              closing = true;
              // From inside the callback the handle may not be there yet on a very fast stream.
              setImmediate(() => handle.close());
            }
          }
        } else if (m.type === 'End') end({ outcome: closing ? 'closed' : 'ended' });
        else if (m.type === 'Error' && !closing) end({ error: m.message });
      });
      out.expected = spec.events * 1008;
    } else if (spec.case === 'bomb' || spec.case === 'get-large') {
      client.get(spec.url, spec.timeoutMs ? { timeoutMs: spec.timeoutMs } : null).then(
        (r) => {
          out.bytes = r.body.length;
          end({ outcome: 'response' });
        },
        (e) => (isTimeout(e.message) ? end({ outcome: 'time-out' }) : end({ error: e.message })),
      );
    } else {
      end({ error: `unknown case ${spec.case}` });
    }
  });
  out.ms_to_final = ms();
  const after = status();
  out.rss_before_kib = before.rss;
  out.rss_peak_kib = resettable ? after.hwm : null;
  out.peak_growth_kib = resettable ? Math.max(0, after.hwm - before.rss) : null;
  out.outcome = finished.outcome || 'error';
  if (finished.error) out.first_error = String(finished.error).slice(0, 300);
  const complete = spec.case === 'bomb' ? out.outcome !== 'error' : out.outcome !== 'error' && out.bytes === out.expected;
  if (!complete && !out.first_error) out.first_error = `${out.outcome}: ${out.bytes} of ${out.expected} bytes`;
  out.ok = complete;
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ ok: false, first_error: String(e && e.stack ? e.stack : e).slice(0, 300) }) + '\n');
  process.exit(0);
});
