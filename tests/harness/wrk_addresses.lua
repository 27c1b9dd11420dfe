-- The wrk script of the benchmarks and the server-driven tests: every request carries a client
-- address in X-Forwarded-For, and every answer that is not 2xx is counted. The environment
-- chooses the addresses and what else is done:
--   WRK_ADDRESSES=FILE       the addresses of FILE (one a line) in turn, each thread starting
--                            at its own place; without it, random ones: IPv4 mostly, IPv6
--                            (none of the forms that carry an IPv4 address), IPv4 written as
--                            IPv6
--   WRK_INVALID=1            a twentieth of the random addresses are texts that are no address
--   WRK_CONNECTION_CLOSE=1   every request asks for its connection to be closed
--   WRK_SORT_FILES=1         every answer is sorted by the test file its variables come from
--                            (a, b or mixed; see file_of)
-- At the end it prints one line:
--   orvane-wrk requests=N non2xx=N connect=N read=N write=N timeout=N a=N b=N mixed=N example=TEXT
local threads = {}
local next_id = 0

function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
  table.insert(threads, thread)
end

local listed = os.getenv("WRK_ADDRESSES")
local invalid_share = os.getenv("WRK_INVALID") == "1" and 5 or 0
local sort_files = os.getenv("WRK_SORT_FILES") == "1"
local extra = {}
if os.getenv("WRK_CONNECTION_CLOSE") == "1" then extra["Connection"] = "close" end

function init(args)
  a, b, mixed, non2xx, example = 0, 0, 0, 0, ""
  if listed then
    addresses = {}
    for line in io.lines(listed) do addresses[#addresses + 1] = line end
    at = (id * 7919) % #addresses
  else
    math.randomseed(os.time() * 1000 + id)
  end
end

local invalid = { "1.2.3", "1.2.3.4, 5.6.7.8", "unknown", "", "1.1 proxy.example", "::ffff:1.2.3" }

local function dotted()
  return string.format("%d.%d.%d.%d", math.random(0, 255), math.random(0, 255),
                       math.random(0, 255), math.random(0, 255))
end

local function random_address()
  local r = math.random(100)
  if r <= 70 then return dotted() end
  if r <= 90 then
    local groups = { string.format("%x", math.random(0x2400, 0x2fff)) }
    for i = 2, 8 do groups[i] = string.format("%x", math.random(0, 65535)) end
    return table.concat(groups, ":")
  end
  if r <= 100 - invalid_share then return "::ffff:" .. dotted() end
  return invalid[math.random(#invalid)]
end

local function address()
  if not listed then return random_address() end
  at = at % #addresses + 1
  return addresses[at]
end

function request()
  local headers = { ["X-Forwarded-For"] = address() }
  for k, v in pairs(extra) do headers[k] = v end
  return wrk.format("GET", nil, headers)
end

local function header(headers, name)
  for k, v in pairs(headers) do
    if string.lower(k) == name then return v end
  end
  return nil
end

-- The reload tests' two files spell their letter in each of the four variables the server
-- echoes as response headers ("AA", "Alpha", "a-00042", "ca-00042" against "BB", "Bravo",
-- "b-00042", "cb-00042"): "a" or "b" when every field comes from that file, else nil.
local function file_of(headers)
  local short = header(headers, "x-orvane-country-short")
  local long = header(headers, "x-orvane-country-long")
  local region = header(headers, "x-orvane-region")
  local city = header(headers, "x-orvane-city")
  if not (short and long and region and city) then return nil end
  local n = string.match(region, "^[ab]%-(%d+)$")
  if n == nil or city:sub(4) ~= n then return nil end
  if short == "AA" and long == "Alpha" and region:sub(1, 1) == "a" and city:sub(1, 2) == "ca" then
    return "a"
  end
  if short == "BB" and long == "Bravo" and region:sub(1, 1) == "b" and city:sub(1, 2) == "cb" then
    return "b"
  end
  return nil
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
    return
  end
  if not sort_files then return end
  local f = file_of(headers)
  if f == "a" then
    a = a + 1
  elseif f == "b" then
    b = b + 1
  else
    mixed = mixed + 1
    if example == "" then
      example = string.format("%s/%s/%s/%s", header(headers, "x-orvane-country-short"),
                              header(headers, "x-orvane-country-long"),
                              header(headers, "x-orvane-region"), header(headers, "x-orvane-city"))
    end
  end
end

function done(summary, latency, requests)
  local totals = { a = 0, b = 0, mixed = 0, non2xx = 0 }
  local first = ""
  for _, t in ipairs(threads) do
    for k, _ in pairs(totals) do totals[k] = totals[k] + (t:get(k) or 0) end
    if first == "" then first = t:get("example") or "" end
  end
  local e = summary.errors
  io.write(string.format(
    "orvane-wrk requests=%d non2xx=%d connect=%d read=%d write=%d timeout=%d a=%d b=%d " ..
    "mixed=%d example=%s\n", summary.requests, totals.non2xx, e.connect, e.read, e.write,
    e.timeout, totals.a, totals.b, totals.mixed, first))
end
