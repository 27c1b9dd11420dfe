#!/usr/bin/perl
# Writes a small MMDB file for the tests with Debian's libmaxmind-db-writer-perl.
#
#   make_mmdb.pl nested OUT.mmdb   IPv6 tree, IPv4 aliased into it, nested records
#   make_mmdb.pl flat OUT.mmdb     IPv4 tree, flat records (floats, an empty postcode)
#   make_mmdb.pl flat6 OUT.mmdb    IPv6 tree without IPv4, flat records, data in the
#                                  6to4 and Teredo parts
#   make_mmdb.pl LAYOUT OUT.mmdb PERCENT   only the first PERCENT of the networks' runs (a
#                                  provider's release cut short)
#
# Networks come from a fixed seed, so every run writes the same file: runs of neighbours
# that share a record (which the converter joins), gaps, and records that lack fields.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($layout, $out, $percent) = @ARGV;
die "usage: $0 nested|flat|flat6 OUT.mmdb [PERCENT]\n"
    unless $out && $layout =~ /^(nested|flat|flat6)$/ && ($percent // 100) =~ /^\d+$/;
$percent //= 100;
sub runs { my ($all) = @_; return int($all * $percent / 100); }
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
        if ($asn) {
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
if ($layout ne 'flat6') {
    my $at = 1 << 24;
    for my $run (1 .. runs(60)) {
        my $p = $places[int(rand(@places))];
        my $lacks = rand() < 0.1;
        for (1 .. 1 + int(rand(4))) {
            my $net = join('.', unpack('C4', pack('N', $at))) . '/24';
            $tree->insert_network($net, record($p, $lacks));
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

open my $fh, '>:raw', $out or die "$out: $!\n";
$tree->write_tree($fh);
close $fh or die "$out: $!\n";
