#!/usr/bin/env bash
# Resolves the test server's jars into the local Maven repository (offline once they are there)
# and compiles its launcher. Usage: resolve.sh <source dir> <output dir>
set -euo pipefail
src=$1 out=$2
mkdir -p "$out"
mvn_args=(-q -f "$src/pom.xml" dependency:build-classpath "-Dmdep.outputFile=$out/classpath.txt")
mvn -o "${mvn_args[@]}" >/dev/null 2>&1 || mvn "${mvn_args[@]}" >/dev/null
javac -nowarn -cp "$(cat "$out/classpath.txt")" -d "$out" "$src/MongoTestServer.java"
