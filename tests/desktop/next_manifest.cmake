# Writes the hosting manifest of the "next release" test host: the product's manifest with
# another version. cmake -DSOURCE=<manifest folder> -DDEST=<folder> -DVERSION=<version> -P next_manifest.cmake
file(REMOVE_RECURSE ${DEST})
file(COPY ${SOURCE}/ DESTINATION ${DEST})
file(READ ${SOURCE}/app.json app)
string(JSON app SET "${app}" identity version "\"${VERSION}\"")
string(JSON app SET "${app}" package version "\"${VERSION}\"")
file(WRITE ${DEST}/app.json "${app}")
