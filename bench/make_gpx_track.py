#!/usr/bin/env python3
"""Writes a long GPX track for timing `trevalo-cli route --gpx`.

The track follows the route geometry of an OSRM answer (GeoJSON), with POINTS points spread
evenly along it; a share of its length (--detour, 0 to 1) runs 400 m beside the road, where the
route does not follow it. Without --times the points carry only lat and lon (about 42 bytes each).

    bench/make_gpx_track.py ANSWER.json OUT.gpx [--points 1000000] [--detour 0.1] [--times]
"""
import argparse
import datetime
import json
import math

EARTH = 6371008.8


def distance(a, b):
    la1, lo1, la2, lo2 = map(math.radians, (a[1], a[0], b[1], b[0]))
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    return 2 * EARTH * math.asin(min(1.0, math.sqrt(h)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("answer")
    parser.add_argument("out")
    parser.add_argument("--points", type=int, default=1000000)
    parser.add_argument("--detour", type=float, default=0.1)
    parser.add_argument("--times", action="store_true")
    args = parser.parse_args()

    with open(args.answer) as f:
        line = json.load(f)["routes"][0]["geometry"]["coordinates"]
    along = [0.0]
    for a, b in zip(line, line[1:]):
        along.append(along[-1] + distance(a, b))
    total = along[-1]
    detour_from, detour_to = total * 0.45, total * (0.45 + args.detour)

    with open(args.out, "w") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n')
        out.write('<gpx version="1.1" creator="make_gpx_track" xmlns="http://www.topografix.com/GPX/1/1">\n')
        out.write("<trk><name>Long track</name><trkseg>\n")
        seg = 0
        start = datetime.datetime(2026, 6, 1, 9, 0, 0)
        for i in range(args.points):
            s = total * i / (args.points - 1)
            while seg + 2 < len(along) and along[seg + 1] < s:
                seg += 1
            a, b = line[seg], line[seg + 1]
            length = along[seg + 1] - along[seg]
            t = (s - along[seg]) / length if length > 0 else 0.0
            lon = a[0] + t * (b[0] - a[0])
            lat = a[1] + t * (b[1] - a[1])
            if detour_from <= s <= detour_to:
                lat += 400.0 / 111195.0  # beside the road, to the north
            if args.times:
                stamp = (start + datetime.timedelta(seconds=i)).strftime("%Y-%m-%dT%H:%M:%SZ")
                out.write('  <trkpt lat="%.6f" lon="%.6f"><time>%s</time></trkpt>\n' % (lat, lon, stamp))
            else:
                out.write('  <trkpt lat="%.6f" lon="%.6f"/>\n' % (lat, lon))
        out.write("</trkseg></trk>\n</gpx>\n")


if __name__ == "__main__":
    main()
