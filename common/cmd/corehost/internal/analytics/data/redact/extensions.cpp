// The file extensions that may stay on a redacted value: ones seen in web paths. Matched
// case-sensitively, so ".pdf" and ".PDF" are separate entries.
#include "common/cmd/corehost/internal/analytics/data/redact/extensions.h"

namespace norvak::corehost::analytics::data::redact {

// The text is split at each newline and looked up with the leading dot, so an entry needs its dot
// and no spaces. The pieces join into one literal: an entry at the end of a source line needs its
// own newline, or it fuses with the next one. Only the very last entry goes without. Entries with
// several dots matter, because the lookup starts at the leftmost dot: "dump.tar.gz" keeps
// ".tar.gz", where ".gz" alone would keep less. A repeated entry such as ".axd" changes nothing,
// since the entries end up in a set.
const std::string_view kKnownExtensions =
    ".php\n.html\n.txt\n.htm\n.aspx\n.asp\n.js\n.css\n.pgsql.txt\n.mysql.txt\n.pdf\n.cgi\n.inc\n.gif\n"
    ".jpg\n.swf\n.xml\n.cfm\n.xhtml\n.wmv\n.zip\n.axd\n.gz\n.png\n.doc\n.PDF\n.Pdf\n.HTML\n.HTM\n.TXT\n"
    ".JPG\n.PNG\n.GIF\n.ZIP\n.DOC\n.XML\n.PHP\n.ASP\n.ASPX\n.inc.php\n.css.aspx\n.js.aspx\n.html.bak\n"
    ".php.bak\n.tar.gz\n.tar.bz2\n.tar.xz\n.tar\n.tgz\n.bz2\n.xz\n.rar\n.7z\n.jar\n.war\n.ear\n.py\n"
    ".pyc\n.pyo\n.pl\n.pm\n.rb\n.sh\n.bash\n.zsh\n.ksh\n.csh\n.bat\n.cmd\n.ps1\n.vbs\n.go\n.c\n.h\n.cc\n"
    ".cpp\n.hpp\n.cxx\n.java\n.class\n.cs\n.vb\n.fs\n.swift\n.kt\n.scala\n.lua\n.r\n.m\n.mm\n.ts\n.tsx\n"
    ".jsx\n.mjs\n.cjs\n.coffee\n.dart\n.erl\n.ex\n.exs\n.hs\n.ml\n.clj\n.groovy\n.gradle\n.sql\n.db\n"
    ".sqlite\n.sqlite3\n.mdb\n.dbf\n.sav\n.bak\n.old\n.orig\n.tmp\n.temp\n.swp\n.log\n.out\n.err\n.pid\n"
    ".lock\n.json\n.jsonp\n.conf\n.config\n.cfg\n.ini\n.env\n.properties\n.prefs\n.plist\n.reg\n.inf\n"
    ".xsd\n.xsl\n.xslt\n.dtd\n.wsdl\n.rss\n.atom\n.rdf\n.csv\n.tsv\n.tab\n.dat\n.data\n.bin\n.exe\n.dll\n"
    ".so\n.dylib\n.a\n.lib\n.o\n.obj\n.ko\n.sys\n.msi\n.deb\n.rpm\n.apk\n.dmg\n.iso\n.img\n.vhd\n.vmdk\n"
    ".qcow2\n.pem\n.key\n.crt\n.cer\n.der\n.p12\n.pfx\n.csr\n.pub\n.asc\n.gpg\n.sig\n.jks\n.keystore\n"
    ".md\n.markdown\n.rst\n.tex\n.rtf\n.odt\n.ods\n.odp\n.docx\n.xls\n.xlsx\n.ppt\n.pptx\n.pps\n.epub\n"
    ".mobi\n.chm\n.hlp\n.man\n.jpeg\n.jpe\n.bmp\n.ico\n.svg\n.svgz\n.tif\n.tiff\n.webp\n.psd\n.ai\n.eps\n"
    ".ps\n.raw\n.mp3\n.mp4\n.m4a\n.m4v\n.avi\n.mov\n.mpg\n.mpeg\n.flv\n.ogg\n.ogv\n.wav\n.wma\n.mkv\n"
    ".webm\n.mid\n.midi\n.3gp\n.ttf\n.otf\n.woff\n.woff2\n.eot\n.fon\n.jsp\n.jspx\n.jhtml\n.shtml\n"
    ".shtm\n.stm\n.phtml\n.php3\n.php4\n.php5\n.phps\n.asa\n.ascx\n.ashx\n.asmx\n.axd\n.cfml\n.cfc\n.do\n"
    ".action\n.nsf\n.dll.config\n.pl.cgi\n.fcgi\n.wss\n.yaws\n.lasso\n.rhtml\n.erb\n.haml\n.twig\n.tpl\n"
    ".tmpl\n.mustache\n.hbs\n.ejs\n.vm\n.ftl\n.js.map\n.css.map\n.min.js\n.min.css\n.map\n.htaccess\n"
    ".htpasswd\n.manifest\n.appcache\n.webmanifest\n.ics\n.vcf\n.torrent\n.swc\n.fla\n.xap\n.xbap\n"
    ".application\n.crx\n.xpi\n.sln\n.csproj\n.vcxproj\n.pbxproj\n.mk\n.cmake\n.make\n.am\n.in\n.ac\n"
    ".m4\n.spec\n.dsc\n.patch\n.diff\n.ipynb\n.rmd\n.pkl\n.pickle\n.npy\n.npz\n.h5\n.hdf5\n.parquet\n"
    ".avro\n.orc\n.proto\n.thrift\n.graphql\n.gql";

}  // namespace norvak::corehost::analytics::data::redact
