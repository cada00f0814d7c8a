#!/usr/bin/perl
# doxygen_markdown.pl FILE - the Markdown documents as Doxygen reads them (docs/Doxyfile's
# FILTER_PATTERNS): every heading outside code blocks gets the anchor that GitHub-style
# renderers derive from its text ("## Quick start" -> {#quick-start}), so that the documents'
# [text](#anchor) and [text](file.md#anchor) links resolve in the HTML reference as they do
# in the files themselves. Links to docs/integrating.md, the main page, which Doxygen does not
# reach by its file name, lead to the main page or to its anchor. Nothing else changes; the
# file itself is left as it is.
use strict;
use warnings;

my $fence = 0;
while (my $line = <>) {
    if ($line =~ /^\s*```/) {
        $fence = !$fence;
    } elsif (!$fence && $line =~ /^(#+)\s+(.*?)\s*$/ && $2 !~ /\{#[^}]*\}$/) {
        my ($marks, $text) = ($1, $2);
        my $slug = lc $text;
        $slug =~ s/[^a-z0-9 _-]//g;
        $slug =~ s/ /-/g;
        $line = "$marks $text {#$slug}\n";
    }
    if (!$fence) {
        $line =~ s/\]\((?:[^()\s]*\/)?integrating\.md#([^)\s]+)\)/](#$1)/g;
        $line =~ s/\]\((?:[^()\s]*\/)?integrating\.md\)/](\@ref index)/g;
    }
    print $line;
}
