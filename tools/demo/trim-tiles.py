#!/usr/bin/env python3
"""Copies the Monaco tiles for the demo: every tile of zoom 12-16, and of zoom 17 only those
within BUFFER metres of the routes the demo drives (ROUTES, in data/demo/osrm), so the data set
stays a few megabytes.

usage: tools/demo/trim-tiles.py SOURCE_DIR (…/tiles/monaco) [DEST_DIR (data/demo/tiles)]
"""
import glob, json, math, os, shutil, sys

BUFFER = 80.0
HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, '..', '..', 'data', 'demo')
ROUTES = ('alternatives4_portier_to_casino', 'roundabouts_portier_to_palais', 'short_urban_gare_to_place_armes',
          'monaco_fontvieille_to_montecarlo.plain', 'monaco_fontvieille_to_montecarlo.offset-0.30.via')


def tile(lat, lon, z):
    n = 2 ** z
    x = int((lon + 180.0) / 360.0 * n)
    y = int((1.0 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2.0 * n)
    return x, y


def wanted17():
    keep = set()
    for name in ROUTES:
        answer = json.load(open(os.path.join(DEMO, 'osrm', name + '.json')))
        for route in answer.get('routes', []):
            coords = route['geometry']['coordinates']
            for (lon1, lat1), (lon2, lat2) in zip(coords, coords[1:] + coords[-1:]):
                # points every ~20 m along the segment, each with the buffer around it
                steps = max(1, int(math.hypot((lon2 - lon1) * 80000, (lat2 - lat1) * 111000) / 20))
                for i in range(steps + 1):
                    lat = lat1 + (lat2 - lat1) * i / steps
                    lon = lon1 + (lon2 - lon1) * i / steps
                    dlat = BUFFER / 111000.0
                    dlon = BUFFER / (111000.0 * math.cos(math.radians(lat)))
                    x0, y0 = tile(lat + dlat, lon - dlon, 17)
                    x1, y1 = tile(lat - dlat, lon + dlon, 17)
                    for x in range(x0, x1 + 1):
                        for y in range(y0, y1 + 1):
                            keep.add((x, y))
    return keep


def main():
    source = sys.argv[1]
    dest = sys.argv[2] if len(sys.argv) > 2 else os.path.join(DEMO, 'tiles')
    keep = wanted17()
    copied = total = 0
    for theme in ('day', 'night'):
        for path in glob.glob(os.path.join(source, theme, '*', '*', '*.png')):
            z, x, name = path.split(os.sep)[-3:]
            y = int(name.split('.')[0])
            if int(z) == 17 and (int(x), y) not in keep:
                continue
            out = os.path.join(dest, theme, z, x, name)
            os.makedirs(os.path.dirname(out), exist_ok=True)
            shutil.copyfile(path, out)
            copied += 1
            total += os.path.getsize(path)
    print(f'{copied} tiles, {total} bytes')


if __name__ == '__main__':
    main()
