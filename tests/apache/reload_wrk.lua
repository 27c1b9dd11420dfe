-- wrk script of the reload tests: every request carries a random client address in
-- X-Forwarded-For (IPv4, IPv6, IPv4 written as IPv6), and every answer is sorted by the file
-- its variables come from. The server echoes four of them as response headers; the two test
-- files spell their letter in each ("AA", "Alpha", "a-00042", "ca-00042" against "BB",
-- "Bravo", "b-00042", "cb-00042"). At the end it prints one line:
--   reload-wrk requests=N a=N b=N mixed=N non2xx=N errors=N example=TEXT
local threads = {}
local next_id = 0

function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
  table.insert(threads, thread)
end

function init(args)
  math.randomseed(os.time() * 1000 + id)
  a, b, mixed, non2xx, example = 0, 0, 0, 0, ""
end

local function address()
  local r = math.random(100)
  if r <= 70 then
    return string.format("%d.%d.%d.%d", math.random(0, 255), math.random(0, 255),
                         math.random(0, 255), math.random(0, 255))
  elseif r <= 90 then
    local groups = {}
    for i = 1, 8 do groups[i] = string.format("%x", math.random(0, 65535)) end
    -- Not the IPv6 forms that carry an IPv4 address.
    groups[1] = string.format("%x", math.random(0x2400, 0x2fff))
    return table.concat(groups, ":")
  end
  return string.format("::ffff:%d.%d.%d.%d", math.random(0, 255), math.random(0, 255),
                       math.random(0, 255), math.random(0, 255))
end

function request()
  return wrk.format("GET", nil, { ["X-Forwarded-For"] = address() })
end

local function header(headers, name)
  for k, v in pairs(headers) do
    if string.lower(k) == name then return v end
  end
  return nil
end

-- "a" or "b" when every field comes from that file, else nil.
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
  io.write(string.format("reload-wrk requests=%d a=%d b=%d mixed=%d non2xx=%d errors=%d example=%s\n",
                         summary.requests, totals.a, totals.b, totals.mixed, totals.non2xx,
                         e.connect + e.read + e.write + e.timeout, first))
end
