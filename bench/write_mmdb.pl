#!/usr/bin/perl
# Writes an MMDB file holding the ranges and texts of a data set of bench/bench_data.py, for
# libmaxminddb to be measured on the same data as the Orvane database built from its CSV.
#
#   write_mmdb.pl PREFIX OUT.mmdb flat|country
#
# flat: one map per record, keyed by the field names, numbers as doubles (the layout of
# DB-IP's city files). country: {country => {iso_code, names => {en}}}, the layout of
# country databases in this format.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;
use MaxMind::DB::Writer::Util;

my ($prefix, $out, $layout) = @ARGV;
die "usage: $0 PREFIX OUT.mmdb flat|country\n" unless $layout;
my %numbers = map { $_ => 1 } qw(latitude longitude elevation);

my @records;
open my $rf, '<', "$prefix.records" or die "$prefix.records: $!\n";
while (my $line = <$rf>) {
    chomp $line;
    my ($id, @pairs) = split /\t/, $line;
    my %fields = map { my ($k, $v) = split /=/, $_, 2; ($k => $v) } @pairs;
    if ($layout eq 'country') {
        $records[$id] = {country => {iso_code => $fields{country_short},
                                     names => {en => $fields{country_long}}}};
    } else {
        $_ = 0 + $fields{$_} for grep { exists $fields{$_} } keys %numbers;
        delete @fields{qw(supplement_1 supplement_2 supplement_3)};
        $records[$id] = \%fields;
    }
}
close $rf;

my $types = sub {
    my $key = shift;
    return 'map' if $key eq 'country' || $key eq 'names';
    return $numbers{$key} ? 'double' : 'utf8_string';
};
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6, record_size => 32, database_type => "Orvane-Bench-$layout",
    languages => ['en'], description => {en => 'Orvane benchmark data'},
    map_key_type_callback => $types, remove_reserved_networks => 0,
    merge_strategy => 'none', alias_ipv6_to_ipv4 => 0);

# insert_range works out the key of its record's data anew for every range; the records are
# few and shared by many ranges, so each key is worked out once here and the writer's own
# insertion behind insert_range is given it.
my @keys = map { MaxMind::DB::Writer::Util::key_for_data($_) } @records;
open my $sf, '<', "$prefix.ranges" or die "$prefix.ranges: $!\n";
while (my $line = <$sf>) {
    chomp $line;
    my ($first, $last, $id) = split /\t/, $line;
    $tree->_insert_range($first, $last, $keys[$id], $records[$id], q{});
}
close $sf;
open my $fh, '>:raw', $out or die "$out: $!\n";
$tree->write_tree($fh);
close $fh;
