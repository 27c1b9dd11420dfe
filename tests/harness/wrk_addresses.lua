-- wrk script of the soak: every request carries a random client address in X-Forwarded-For
-- (IPv4 mostly, IPv6, IPv4 written as IPv6, and some texts that are no address), and every
-- answer that is not 2xx is counted. At the end it prints one line:
--   soak-wrk requests=N non2xx=N connect=N read=N write=N timeout=N
local threads = {}
local next_id = 0

function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
  thread:set("non2xx", 0)
  table.insert(threads, thread)
end

function init(args)
  math.randomseed(os.time() * 1000 + id)
  non2xx = 0
end

local invalid = { "1.2.3", "1.2.3.4, 5.6.7.8", "unknown", "", "1.1 proxy.example", "::ffff:1.2.3" }

local function address()
  local r = math.random(100)
  if r <= 70 then
    return string.format("%d.%d.%d.%d", math.random(0, 255), math.random(0, 255),
                         math.random(0, 255), math.random(0, 255))
  elseif r <= 90 then
    local groups = {}
    for i = 1, 8 do groups[i] = string.format("%x", math.random(0, 65535)) end
    return table.concat(groups, ":")
  elseif r <= 95 then
    return string.format("::ffff:%d.%d.%d.%d", math.random(0, 255), math.random(0, 255),
                         math.random(0, 255), math.random(0, 255))
  end
  return invalid[math.random(#invalid)]
end

local extra = {}
if os.getenv("SOAK_CONNECTION_CLOSE") == "1" then extra["Connection"] = "close" end

function request()
  local headers = { ["X-Forwarded-For"] = address() }
  for k, v in pairs(extra) do headers[k] = v end
  return wrk.format("GET", nil, headers)
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
  end
end

function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + (t:get("non2xx") or 0) end
  io.write(string.format("soak-wrk requests=%d non2xx=%d connect=%d read=%d write=%d timeout=%d\n",
                         summary.requests, n, summary.errors.connect, summary.errors.read,
                         summary.errors.write, summary.errors.timeout))
end
