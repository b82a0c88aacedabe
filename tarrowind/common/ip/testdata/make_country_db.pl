#!/usr/bin/perl
# Writes a small database in the shape of the GeoLite2 country database:
# make_country_db.pl OUT [NETWORK GEONAME_ID]...
# A GEONAME_ID of "-" gives a record without a country part.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift @ARGV or die "usage: $0 OUT [NETWORK GEONAME_ID]...\n";
my %types = (
    country    => 'map',
    continent  => 'map',
    geoname_id => 'uint32',
    iso_code   => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'GeoLite2-Country',
    languages                => ['en'],
    description              => { en => 'country test database' },
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4       => 1,
    map_key_type_callback    => sub { $types{ $_[0] } },
);
while (@ARGV) {
    my ($net, $id) = splice(@ARGV, 0, 2);
    my $rec = $id eq '-' ? { continent => { geoname_id => 6255148 } }
                         : { country => { geoname_id => $id + 0, iso_code => 'XX' } };
    $tree->insert_network($net, $rec);
}
open my $fh, '>:raw', $out or die "open $out: $!\n";
$tree->write_tree($fh);
close $fh or die "close $out: $!\n";
