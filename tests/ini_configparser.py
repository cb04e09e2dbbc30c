"""Reads an INI file with Python's configparser set to the engine's format
and prints each section as "S <name>" and each key as "K <key>=<value>"."""
import configparser
import sys

parser = configparser.ConfigParser(interpolation=None, delimiters=("=",), comment_prefixes=("#",),
                                   default_section="\x00none")
parser.optionxform = str
with open(sys.argv[1], encoding="latin-1") as f:
    parser.read_file(f)
for section in parser.sections():
    print("S " + section)
    for key, value in parser.items(section, raw=True):
        print("K " + key + "=" + value)
