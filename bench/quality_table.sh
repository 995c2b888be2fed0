#!/bin/sh
# Side by side: one row per mode and class, one column per codec, the mean
# over the clips of one figure, from the per-clip table that
# bench/compare_quality.sh -o writes.
#
#   bench/quality_table.sh [-m odg|snr|segsnr|lsd] CLIPS.tsv [CLIPS2.tsv]
#
# Prints a Markdown table of the chosen figure (default odg). With a second
# table (e.g. the same run on another build), each cell holds
# "first → second" where both tables have the codec. Modes come in the
# order of rate, channels and bit rate.
set -eu
usage="usage: $0 [-m odg|snr|segsnr|lsd] CLIPS.tsv [CLIPS2.tsv]"
metric=odg
while getopts m: option; do
  case $option in
    m) metric=$OPTARG ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
case $metric in odg) column=5 ;; snr) column=6 ;; segsnr) column=7 ;; lsd) column=8 ;;
  *) echo "$0: unknown figure $metric" >&2; exit 2 ;; esac
# Each line gets its file and a sort key in front: rate, bit rate per
# channel, channels, class.
for table in "$@"; do
  sed 1d "$table" | awk -F '\t' -v table="$table" '
    { split($1, mode, "/"); printf "%06d %03d %d %s\t%s\t%s\n", mode[1], mode[3] / mode[2], mode[2], $4, table, $0 }'
done | sort -t '	' -k1,1 -s |
  awk -F '\t' -v column="$((column + 1))" -v metric="$metric" -v first="$1" '
  { $0 = substr($0, index($0, "\t") + 1); file = $1 == first ? 1 : 2; key = $2 SUBSEP $5
    if (!(key in seen)) { seen[key] = 1; keys[++n] = key }
    sum[file, key, $3] += $column; count[file, key, $3]++; codecs[$3] = 1; if (file == 1) clips[key, $4] = 1 }
  END {
    m = split("improved literal lame vorbis speex opus", known, " ")
    header = "| mode | class | clips |"; rule = "|---|---|---|"
    for (i = 1; i <= m; i++) if (known[i] in codecs) { header = header " " known[i] " |"; rule = rule "---|" }
    print metric ":"; print header; print rule
    for (j = 1; j <= n; j++) {
      split(keys[j], part, SUBSEP); c = 0
      for (ck in clips) { split(ck, q, SUBSEP); if (q[1] SUBSEP q[2] == keys[j]) c++ }
      row = "| " part[1] " | " part[2] " | " c " |"
      for (i = 1; i <= m; i++) {
        if (!(known[i] in codecs)) continue
        cell = "–"
        for (f = 1; f <= 2; f++) {
          if (count[f, keys[j], known[i]] == 0) continue
          v = sprintf("%.2f", sum[f, keys[j], known[i]] / count[f, keys[j], known[i]])
          cell = f == 1 ? v : (cell == "–" ? "– → " v : cell " → " v)
        }
        row = row " " cell " |"
      }
      print row
    }
  }'
