#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

// The text fields of a multipart/form-data body; none when the body does not
// follow the content type's boundary.
class MultipartForm {
public:
    static std::optional<QMap<QString, QString>> parse(const QByteArray& contentType,
                                                       const QByteArray& body);
};
