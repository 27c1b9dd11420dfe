#!/usr/bin/perl
# Writes a small MMDB file for the tests with Debian's libmaxmind-db-writer-perl.
#
#   make_mmdb.pl nested OUT.mmdb   IPv6 tree, IPv4 aliased into it, nested records
#   make_mmdb.pl flat OUT.mmdb     IPv4 tree, flat records (floats, an empty postcode)
#   make_mmdb.pl flat6 OUT.mmdb    IPv6 tree without IPv4, flat records, data in the
#                                  6to4 and Teredo parts
#   make_mmdb.pl edges OUT.mmdb    IPv6 tree with IPv4 in ::/96 and no aliases, flat
#                                  records: data of their own at the top addresses
#                                  (::255.255.255.255, ffff:...:ffff) and in ::ffff:0:0/96
#   make_mmdb.pl mapped-copy OUT.mmdb  the same without the top addresses, ::ffff:0:0/96
#                                  holding a copy of ::/96 (a subtree of its own)
#   make_mmdb.pl LAYOUT OUT.mmdb PERCENT   only the first PERCENT of the networks' runs (a
#                                  provider's release cut short)
#   make_mmdb.pl city OUT.mmdb     as nested, without the ASN fields
#   make_mmdb.pl asn OUT.mmdb      IPv6 tree, IPv4 aliased, ASN records only, in networks of
#                                  /22 to /26 (/40 to /56 for IPv6) that cut across the /24
#                                  (/48) networks of city
#   make_mmdb.pl given NETWORKS.json OUT.mmdb
#                                  the networks a test gives: {"database_type": ...,
#                                  "ip_version": 4|6, "types": {key: MMDB type},
#                                  "networks": [[CIDR, record], ...]}; keys not in types are
#                                  strings; an IPv6 tree aliases IPv4 into it
#
# Networks come from a fixed seed, so every run writes the same file: runs of neighbours
# that share a record (which the converter joins), gaps, and records that lack fields.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

if (@ARGV == 3 && $ARGV[0] eq 'given') {
    write_given($ARGV[1], $ARGV[2]);
    exit 0;
}
my ($layout, $out, $percent) = @ARGV;
die "usage: $0 nested|flat|flat6|edges|mapped-copy|city|asn OUT.mmdb [PERCENT] | "
    . "given NETWORKS.json OUT.mmdb\n"
    unless $out && $layout =~ /^(nested|flat|flat6|edges|mapped-copy|city|asn)$/
    && ($percent // 100) =~ /^\d+$/;
$percent //= 100;
sub runs { my ($all) = @_; return int($all * $percent / 100); }
my $city_only = $layout eq 'city';
$layout = 'nested' if $city_only;
srand(11);

my %types = (
    ($layout eq 'nested'
        ? (names => 'map', subdivisions => ['array', 'map'], country => 'map', city => 'map',
           location => 'map', postal => 'map')
        : ()),
    latitude => ($layout eq 'nested' ? 'double' : 'float'),
    longitude => ($layout eq 'nested' ? 'double' : 'float'),
    autonomous_system_number => 'uint32',
);
# City, then nested or flat record; country codes include ones iso-codes lacks (XK).
my @places = (
    ['DE', 'Germany', 'Berlin', 'Berlin', 52.52, 13.405, '10115', 'Europe/Berlin', 3320, 'Deutsche Telekom AG'],
    ['FR', 'France', 'Ile-de-France', 'Paris', 48.8566, 2.3522, '75001', 'Europe/Paris', 3215, 'Orange'],
    ['US', 'United States', 'California', 'Mountain View', 37.422, -122.085, '', 'America/Los_Angeles', 15169, 'Google LLC'],
    ['JP', 'Japan', 'Tokyo', "\x{6771}\x{4EAC}", 35.6895, 139.6917, '100-0001', 'Asia/Tokyo', 2516, 'KDDI'],
    ['XK', 'Kosovo', 'Pristina', 'Pristina', 42.6629, 21.1655, '10000', 'Europe/Belgrade', 0, ''],
    ['AU', 'Australia', 'New South Wales', 'Sydney', -33.8688, 151.2093, '2000', 'Australia/Sydney', 13335, 'Cloudflare'],
);

sub record {
    my ($p, $lacks_city) = @_;
    my ($cc, $country, $region, $city, $lat, $lon, $zip, $tz, $asn, $org) = @$p;
    if ($layout eq 'nested') {
        my %r = (
            country => { iso_code => $cc, names => { en => $country, de => "$country (de)" } },
            subdivisions => [{ names => { en => $region } }],
            location => { latitude => $lat, longitude => $lon, time_zone => $tz },
            postal => { code => $zip },
        );
        $r{city} = { names => { en => $city } } unless $lacks_city;
        if ($asn && !$city_only) {
            $r{autonomous_system_number} = $asn;
            $r{autonomous_system_organization} = $org;
        }
        return \%r;
    }
    my %r = (country_code => $cc, state1 => $region, state2 => "$region 2", postcode => $zip,
             latitude => $lat, longitude => $lon, timezone => $tz);
    $r{city} = $city unless $lacks_city;
    return \%r;
}

if ($layout eq 'asn') {
    write_asn($out);
    exit 0;
}
my $v6 = $layout ne 'flat';
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => $v6 ? 6 : 4,
    record_size => 28,
    database_type => "Orvane-Test-$layout",
    languages => ['en'],
    description => { en => 'orvane-build test data' },
    map_key_type_callback => sub { $types{$_[0]} // 'utf8_string' },
    alias_ipv6_to_ipv4 => $layout eq 'nested' ? 1 : 0,
    remove_reserved_networks => 0,
);

# IPv4: /24 networks from 1.0.0.0 on, in runs of one to four with the same record, with
# gaps between some runs.
my @ipv4;  # [network, record] as inserted
if ($layout ne 'flat6') {
    my $at = 1 << 24;
    for my $run (1 .. runs(60)) {
        my $p = $places[int(rand(@places))];
        my $lacks = rand() < 0.1;
        for (1 .. 1 + int(rand(4))) {
            my $net = join('.', unpack('C4', pack('N', $at))) . '/24';
            $tree->insert_network($net, record($p, $lacks));
            push @ipv4, [$net, record($p, $lacks)];
            $at += 256;
        }
        $at += 256 * int(rand(3)) * 37 if rand() < 0.4;
    }
}
# IPv6: /48 networks in 2001:db8::/32 and 2a00::/16.
if ($v6) {
    for my $base ('2001:db8', '2a00:1') {
        my $n = 0;
        for my $run (1 .. runs(40)) {
            my $p = $places[int(rand(@places))];
            for (1 .. 1 + int(rand(3))) {
                $tree->insert_network(sprintf('%s:%x::/48', $base, $n), record($p, 0));
                ++$n;
            }
            $n += int(rand(5)) if rand() < 0.3;
        }
    }
}

# Data of its own in the 6to4 and Teredo parts, which the converter leaves out (and says so).
if ($layout eq 'flat6') {
    $tree->insert_network('2002:102:300::/40', record($places[0], 0));
    $tree->insert_network('2001:0:4136::/48', record($places[1], 0));
}

if ($layout eq 'edges') {
    $tree->insert_network('255.255.255.254/32', record($places[0], 0));
    $tree->insert_network('255.255.255.255/32', record($places[1], 0));
    $tree->insert_network('ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/128', record($places[2], 0));
    $tree->insert_network('ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128', record($places[3], 0));
    $tree->insert_network('::ffff:0:0/96', record($places[4], 0));
}
if ($layout eq 'mapped-copy') {
    for my $n (@ipv4) {
        my ($address, $bits) = split m{/}, $n->[0];
        $tree->insert_network("::ffff:$address/" . (96 + $bits), $n->[1]);
    }
}

open my $fh, '>:raw', $out or die "$out: $!\n";
$tree->write_tree($fh);
close $fh or die "$out: $!\n";

sub write_given {
    my ($path, $out) = @_;
    require JSON::PP;
    open my $in, '<:raw', $path or die "$path: $!\n";
    my $given = JSON::PP->new->decode(do { local $/; <$in> });
    my %types = %{ $given->{types} // {} };
    my $v6 = ($given->{ip_version} // 6) == 6;
    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version => $v6 ? 6 : 4,
        record_size => 28,
        database_type => $given->{database_type} // 'Orvane-Test-given',
        languages => ['en'],
        description => { en => 'orvane-build test data' },
        map_key_type_callback => sub { $types{$_[0]} // 'utf8_string' },
        alias_ipv6_to_ipv4 => $v6 ? 1 : 0,
        remove_reserved_networks => 0,
    );
    for my $n (@{ $given->{networks} }) {
        $tree->insert_network($n->[0], $n->[1]);
    }
    open my $fh, '>:raw', $out or die "$out: $!\n";
    $tree->write_tree($fh);
    close $fh or die "$out: $!\n";
}

sub write_asn {
    my ($out) = @_;
    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version => 6,
        record_size => 28,
        database_type => 'Orvane-Test-asn',
        languages => ['en'],
        description => { en => 'orvane-build test data' },
        map_key_type_callback => sub { $_[0] eq 'autonomous_system_number' ? 'uint32' : 'utf8_string' },
        alias_ipv6_to_ipv4 => 1,
        remove_reserved_networks => 0,
    );
    my @as = grep { $_->[8] } @places;
    # IPv4 from 1.0.0.0, past the end of the city networks, with gaps.
    my $at = 1 << 24;
    while ($at < (1 << 24) + 300 * 256) {
        my $prefix = 22 + int(rand(5));
        my $size = 1 << (32 - $prefix);
        $at = ($at + $size - 1) & ~($size - 1);
        my $p = $as[int(rand(@as))];
        my $net = join('.', unpack('C4', pack('N', $at))) . "/$prefix";
        $tree->insert_network($net, { autonomous_system_number => $p->[8],
                                      autonomous_system_organization => $p->[9] })
            unless rand() < 0.15;
        $at += $size;
    }
    for my $base (0x20010db8, 0x2a000001) {
        my $at = 0;  # in /56 units below the /32
        while ($at < 200 * 256) {
            my $prefix = 40 + int(rand(17));
            my $size = 1 << (56 - $prefix);
            $at = ($at + $size - 1) & ~($size - 1);
            my $p = $as[int(rand(@as))];
            my $net = sprintf('%x:%x:%x:%x00::/%d', $base >> 16, $base & 0xffff, $at >> 8,
                              $at & 0xff, $prefix);
            $tree->insert_network($net, { autonomous_system_number => $p->[8],
                                          autonomous_system_organization => $p->[9] })
                unless rand() < 0.15;
            $at += $size;
        }
    }
    open my $fh, '>:raw', $out or die "$out: $!\n";
    $tree->write_tree($fh);
    close $fh or die "$out: $!\n";
}
