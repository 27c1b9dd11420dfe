-- wrk script of the Apache benchmark: every request carries, in X-Forwarded-For, the next of
-- the addresses in the file named by BENCH_ADDRESSES (one per line), each thread starting at
-- its own place. Prints "bench-wrk requests=N non2xx=N errors=N" at the end.
local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
  table.insert(threads, thread)
end

function init(args)
  addresses = {}
  for line in io.lines(os.getenv("BENCH_ADDRESSES")) do addresses[#addresses + 1] = line end
  at = (id * 7919) % #addresses
  non2xx = 0
end

function request()
  at = at % #addresses + 1
  return wrk.format("GET", nil, { ["X-Forwarded-For"] = addresses[at] })
end

function response(status, headers, body)
  if status < 200 or status > 299 then non2xx = non2xx + 1 end
end

function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + (t:get("non2xx") or 0) end
  local e = summary.errors
  io.write(string.format("bench-wrk requests=%d non2xx=%d errors=%d\n", summary.requests, n,
                         e.connect + e.read + e.write + e.timeout + e.status))
end
