/*
 * Serialises the multicam document to indented XML text and marks its XML declaration as
 * standalone="no".
 */
#include "console/export/final_cut_pro_x_utility.h"

namespace console {

std::string FinalCutProXUtility::XMLEventDataWithLMRecordInfos(
    const Records& records, const std::optional<std::string>& eventName, const std::string& uid,
    const std::string& multiCamDisplayName, const std::vector<SwitchEvent>& angleChanges, const Angle* audioAngle,
    const std::vector<Marker>& markers, const VideoFormat& videoFormat, const std::string& renderFormat,
    std::string* /*errorString*/) {
  // The element tree is written with four spaces of indentation.
  std::string data = platform::writeXml(XMLEventDocumentWithLMRecordInfos(records, eventName, uid,
                                                                         multiCamDisplayName, angleChanges,
                                                                         audioAngle, markers, videoFormat,
                                                                         renderFormat),
                                       "    ");
  // The declaration says the document stands on no outside definitions.
  const std::string plain = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // Only an output that begins with exactly this declaration is changed; any other beginning is
  // returned as written.
  if (data.rfind(plain, 0) == 0)
    data.replace(0, plain.size(), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>");
  return data;
}

}  // namespace console
