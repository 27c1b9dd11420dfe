#include "tests/engine/sample_database.h"

std::vector<OrvaneWriterRange> sample_ranges(bool ipv6) {
    std::vector<OrvaneWriterRange> ranges = {
        test_range4("1.2.3.0", "1.2.3.255", "onetwo"),
        test_range4("10.0.0.0", "10.255.255.255", "ten"),
        test_range4("192.168.1.0", "192.168.1.255", "lan"),
        test_range4("192.168.2.0", "192.168.2.255", "lan2"),  // adjacent: no gap row
        test_range4("255.255.255.0", "255.255.255.255", "top"),
    };
    if (ipv6) {
        ranges.push_back(test_range6("::1", "::1", "loop"));
        ranges.push_back(
            test_range6("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "doc"));
        // Up to just below the all-ones address, which no range can hold.
        ranges.push_back(test_range6("ffff::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "high"));
    }
    return ranges;
}

OrvaneWriterOptions sample_options(uint8_t db_type, SampleShape shape) {
    OrvaneWriterOptions options;
    options.db_type = db_type;
    options.ipv4_index = shape.index;
    options.ipv6_index = shape.index;
    return options;
}

std::string write_sample(const std::string &name, uint8_t db_type, SampleShape shape) {
    return write_database(name, sample_options(db_type, shape), sample_ranges(shape.ipv6));
}

const std::vector<SampleLookup> sample_lookups = {
    {"0.0.0.0", "-", "-"},
    {"1.2.2.255", "-", "-"},
    {"1.2.3.0", "onetwo", "onetwo"},  // a range's start belongs to it
    {"1.2.3.4", "onetwo", "onetwo"},
    {"1.2.3.255", "onetwo", "onetwo"},
    {"1.2.4.0", "-", "-"},  // the next row's start belongs to the next row
    {"10.0.0.0", "ten", "ten"},
    {"10.128.0.1", "ten", "ten"},
    {"10.255.255.255", "ten", "ten"},
    {"11.0.0.0", "-", "-"},
    {"192.168.1.255", "lan", "lan"},
    {"192.168.2.0", "lan2", "lan2"},
    {"255.255.255.254", "top", "top"},
    {"255.255.255.255", "top", "top"},  // searched one lower, inside the last range
    // IPv6 forms that carry an IPv4 address are answered from the IPv4 table.
    {"::ffff:1.2.3.4", "onetwo", "onetwo"},
    {"2002:102:304::1", "onetwo", "onetwo"},
    {"2001::fefd:fcfb", "onetwo", "onetwo"},
    {"::", "-", ORVANE_IPV6_MISSING},
    {"::1", "loop", ORVANE_IPV6_MISSING},
    {"::2", "-", ORVANE_IPV6_MISSING},
    {"::1.2.3.4", "-", ORVANE_IPV6_MISSING},  // IPv4-compatible form stays IPv6
    {"2001:db8::", "doc", ORVANE_IPV6_MISSING},
    {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "doc", ORVANE_IPV6_MISSING},
    {"2001:db9::", "-", ORVANE_IPV6_MISSING},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "high", ORVANE_IPV6_MISSING},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr, ORVANE_IPV6_MISSING},
    {"1.2.3", ORVANE_INVALID_ADDRESS, ORVANE_INVALID_ADDRESS},
    {"", ORVANE_INVALID_ADDRESS, ORVANE_INVALID_ADDRESS},
    {"1.2.3.4:80", ORVANE_INVALID_ADDRESS, ORVANE_INVALID_ADDRESS},
    {"1.2.3.4,5.6.7.8", ORVANE_INVALID_ADDRESS, ORVANE_INVALID_ADDRESS},
    {"localhost", ORVANE_INVALID_ADDRESS, ORVANE_INVALID_ADDRESS},
};
